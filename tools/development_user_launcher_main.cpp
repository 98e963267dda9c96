// corvane-development-user-launcher [--user NAME] [--keep-descriptor N]... [--cgroup-procs N]
//                                   [NAME=VALUE]... -- PROGRAM [ARGUMENT...]
//
// The one way the run command (started as root) starts a process of the user whose jobs it serves,
// so that the process gets exactly what it names and nothing else of root's:
//   - the account: with --user, the groups (initgroups), group and user of NAME, all three ids of
//     each, before anything else; the process is then not dumpable until the exec, so no process of
//     that user can attach to it or take its descriptors in between;
//   - a cgroup: with --cgroup-procs, descriptor N is the cgroup.procs of a cgroup root delegated to
//     the user, opened for writing by root (the kernel checks a migration against the opener's
//     credentials); once the account is the user's, "0" written there moves this process alone in,
//     and the descriptor is closed. No process of root's ever stands in the user's cgroup;
//   - descriptors: 0, 1 and 2 as given (one that is a terminal is replaced by /dev/null: nothing of
//     the user's reads or writes root's terminal), each descriptor named with --keep-descriptor (a
//     listening socket, say), and nothing else: every other one is closed, whatever the caller
//     held and whether or not it was marked close-on-exec;
//   - a session of its own, without a controlling terminal;
//   - an environment of the NAME=VALUE pairs given alone, and "/" as its working directory (the
//     caller's may be a directory of root's the user cannot enter);
// then executes PROGRAM (searched on the PATH given, else the default one).
//
// A process-group leader cannot start a session (an interactive shell makes each of its jobs lead
// a group of its own, a coprocess included), and neither can a caller that asked for a process it
// can end as a whole: there the launcher stays as the program's parent, with nothing but 0-2
// (after the drop, the cgroup move and the closing above), starts the program in a child of its
// own, in a new session, passes SIGTERM, SIGHUP and SIGINT on to that session's process group, and
// exits as the program did (128 + the signal's number for one a signal ended), so that the pid the
// caller knows ends the program when signalled.
//   --wait   always so.
//
// Exit status 2 for a bad command line, 1 for a step that failed (named on standard error), else
// the program's.
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kName = "corvane-development-user-launcher";
// The standard descriptors the program always gets.
constexpr int kFirstOtherDescriptor = 3;
// The signals a caller ends the program with, passed on to its session when the launcher waits.
constexpr int kForwardedSignals[] = {SIGTERM, SIGHUP, SIGINT};
// The exit status of a program a signal ended, as a shell reports it.
constexpr int kSignalledStatusBase = 128;

[[noreturn]] void fail(const char* step, int error) {
    std::fprintf(stderr, "%s: %s: %s\n", kName, step, std::strerror(error));
    std::_Exit(1);
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: %s [--user NAME] [--keep-descriptor N]... [--cgroup-procs N] [--wait] [NAME=VALUE]... -- "
                 "PROGRAM [ARGUMENT...]\n",
                 kName);
    std::_Exit(2);
}

int descriptorNumber(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || number < kFirstOtherDescriptor || number > INT_MAX) usage();
    return static_cast<int>(number);
}

struct Request {
    const char* user = nullptr;
    std::vector<int> kept;
    int cgroupProcs = -1;
    bool wait = false;
    std::vector<char*> environment;
    char** program = nullptr;
};

Request parse(int argc, char** argv) {
    Request request;
    int index = 1;
    for (; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "--") break;
        const bool hasValue = index + 1 < argc;
        if (argument == "--user" && hasValue) {
            request.user = argv[++index];
        } else if (argument == "--keep-descriptor" && hasValue) {
            request.kept.push_back(descriptorNumber(argv[++index]));
        } else if (argument == "--cgroup-procs" && hasValue) {
            request.cgroupProcs = descriptorNumber(argv[++index]);
        } else if (argument == "--wait") {
            request.wait = true;
        } else if (argument.find('=') != std::string_view::npos && argument.front() != '-' && argument.front() != '=') {
            request.environment.push_back(argv[index]);
        } else {
            usage();
        }
    }
    if (index + 1 >= argc) usage();
    request.program = argv + index + 1;
    request.environment.push_back(nullptr);
    return request;
}

void becomeUser(const char* name) {
    errno = 0;
    const passwd* account = ::getpwnam(name);
    if (account == nullptr) fail(name, errno != 0 ? errno : ENOENT);
    if (::initgroups(name, account->pw_gid) != 0) fail("initgroups", errno);
    if (::setresgid(account->pw_gid, account->pw_gid, account->pw_gid) != 0) fail("setresgid", errno);
    if (::setresuid(account->pw_uid, account->pw_uid, account->pw_uid) != 0) fail("setresuid", errno);
    // The kernel makes a process whose ids changed not dumpable until its exec; said here as well,
    // since the descriptors still open until then are root's.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail("PR_SET_DUMPABLE", errno);
}

void enterCgroup(int procs) {
    // "0" names the writer itself.
    if (::write(procs, "0", 1) != 1) fail("entering the delegated cgroup", errno);
    ::close(procs);
}

// Every descriptor from 3 on but the kept ones is closed; the kept ones lose close-on-exec.
void closeTheRest(std::vector<int> kept) {
    std::sort(kept.begin(), kept.end());
    unsigned int from = kFirstOtherDescriptor;
    for (const int descriptor : kept) {
        const int flags = ::fcntl(descriptor, F_GETFD);
        if (flags < 0) fail("a kept descriptor", errno);
        if (::fcntl(descriptor, F_SETFD, flags & ~FD_CLOEXEC) != 0) fail("a kept descriptor", errno);
        const auto number = static_cast<unsigned int>(descriptor);
        if (number > from && ::syscall(SYS_close_range, from, number - 1, 0) != 0) fail("close_range", errno);
        from = number + 1;
    }
    if (::syscall(SYS_close_range, from, ~0U, 0) != 0) fail("close_range", errno);
}

// A standard descriptor that is a terminal, or closed, becomes /dev/null.
void standardStreamsWithoutTerminals() {
    for (int stream = 0; stream < kFirstOtherDescriptor; ++stream) {
        termios attributes{};
        const bool closed = ::fcntl(stream, F_GETFD) < 0;
        if (!closed && ::tcgetattr(stream, &attributes) != 0) continue;
        const int null = ::open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY);
        if (null < 0) fail("/dev/null", errno);
        if (null != stream) {
            if (::dup2(null, stream) < 0) fail("dup2", errno);
            ::close(null);
        }
    }
}

[[noreturn]] void execute(char** program, const std::vector<char*>& environment) {
    if (::setsid() < 0) fail("setsid", errno);
    if (::chdir("/") != 0) fail("chdir /", errno);
    ::execvpe(program[0], program, const_cast<char* const*>(environment.data()));
    fail(program[0], errno);
}

volatile sig_atomic_t gProgram = 0;

void passOn(int signal) {
    // The program leads its own session and its process group; a signal that comes before it has
    // made them reaches it directly.
    if (gProgram > 0 && ::kill(-gProgram, signal) != 0) ::kill(gProgram, signal);
}

[[noreturn]] void startAndWait(char** program, const std::vector<char*>& environment) {
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (const int signal : kForwardedSignals) sigaddset(&forwarded, signal);
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &forwarded, &before);
    const pid_t child = ::fork();
    if (child < 0) fail("fork", errno);
    if (child == 0) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        execute(program, environment);
    }
    gProgram = child;
    struct sigaction action {};
    action.sa_handler = passOn;
    for (const int signal : kForwardedSignals) ::sigaction(signal, &action, nullptr);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid", errno);
    }
    std::_Exit(WIFSIGNALED(status) ? kSignalledStatusBase + WTERMSIG(status) : WEXITSTATUS(status));
}

}  // namespace

int main(int argc, char** argv) {
    const Request request = parse(argc, argv);
    if (request.user != nullptr) becomeUser(request.user);
    if (request.cgroupProcs >= 0) enterCgroup(request.cgroupProcs);
    closeTheRest(request.kept);
    standardStreamsWithoutTerminals();
    // A process-group leader cannot make a session of its own: it stays as the program's parent.
    if (request.wait || ::getpgrp() == ::getpid()) startAndWait(request.program, request.environment);
    execute(request.program, request.environment);
}
