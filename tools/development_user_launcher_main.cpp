// corvane-development-user-launcher [--user NAME [--starter]] [--not-dumpable] [--keep-descriptor N]...
//                                   [--cgroup-procs N] [--listen-only-on N | --no-listening]
//                                   [--output FILE] [--wait] [NAME=VALUE]... -- PROGRAM [ARGUMENT...]
//
// The one way the run command (started as root) starts a process of the user whose jobs it serves,
// and the way that process starts each of its own programs, so that each gets exactly what it
// names and nothing else of its starter's:
//   - the kernel's default resource limits (below);
//   - the account: with --user, the groups (initgroups), group and user of NAME, all three ids of
//     each; the process is then not dumpable until the exec, so no process of that user can attach
//     to it or take its descriptors in between;
//   - --not-dumpable: the program stays not dumpable from its exec on, whatever it is (Node cannot
//     make itself so): until the exec the launcher's file-system group is another one than its
//     group, and the kernel makes a process whose file-system group the exec changes back not
//     dumpable (as fs.suid_dumpable says: 0 by default; where it is 1 this refuses). Started by
//     root, it drops to --user; started by the user, it takes that group from its own effective
//     group (below), as its saved group alone, never the program's; otherwise it refuses;
//   - --starter (with --user): the program (a shell that starts the user's programs through this
//     launcher) keeps that group, which owns nothing, as its effective and saved group, its own
//     group still among its supplementary ones: not dumpable from its exec on, and every launcher
//     it starts can leave its own program not dumpable in turn. An exec changes no group here, so
//     this holds where no_new_privs is set too (a set-group-id file would not);
//   - a session keyring of its own, new and empty, made after the drop so that it is the user's:
//     the caller's session keyring (root's, where its shell has one of its own) is out of reach;
//   - a cgroup: with --cgroup-procs, descriptor N is the cgroup.procs of a cgroup root delegated to
//     the user, opened for writing by root (the kernel checks a migration against the opener's
//     credentials); once the account is the user's, "0" written there moves this process alone in,
//     and the descriptor is closed. No process of root's ever stands in the user's cgroup;
//   - --listen-only-on N: the program opens no listener but descriptor N, which is kept (a server's
//     listening socket), and SIGUSR1 stays ignored (platform/process/listening_confinement.hpp:
//     Node's inspector finds no way to listen); --no-listening: none at all;
//   - --output FILE: standard output and error go to FILE, made or emptied as the user;
//   - descriptors: 0, 1 and 2 as given (one that is a terminal is replaced by /dev/null: nothing of
//     the user's reads or writes root's terminal), each descriptor named with --keep-descriptor (a
//     listening socket, say), and nothing else: every other one is closed, whatever the caller
//     held and whether or not it was marked close-on-exec;
//   - umask 022 (what Debian gives a login session; the programs that keep secrets set their own
//     modes), every signal's action the default one and no signal blocked, whatever the caller
//     ignored or blocked;
//   - a session of its own, without a controlling terminal;
//   - an environment of the NAME=VALUE pairs given alone, and "/" as its working directory (the
//     caller's may be a directory of root's the user cannot enter);
// then executes PROGRAM, searched on the PATH given among the pairs, else on the C library's
// default one.
//
// The resource limits are the ones the kernel gives the first process it starts
// (include/asm-generic/resource.h), whatever the caller raised or lowered: no core file, an 8 MiB
// stack, 1024 descriptors (4096 at most), 8 MiB of locked memory, 800 KiB of message queues, no
// nice or real-time priority, the rest unlimited; processes and pending signals as the kernel sizes
// them for this machine, half its threads-max. None is set above the caller's hard limit: a
// limit the caller lowered only takes away, and raising one takes a privilege.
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
#include <linux/keyctl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "platform/process/listening_confinement.hpp"

namespace {

constexpr const char* kName = "corvane-development-user-launcher";
// The standard descriptors the program always gets.
constexpr int kFirstOtherDescriptor = 3;
// The signals a caller ends the program with, passed on to its session when the launcher waits.
constexpr int kForwardedSignals[] = {SIGTERM, SIGHUP, SIGINT};
// The exit status of a program a signal ended, as a shell reports it.
constexpr int kSignalledStatusBase = 128;
// What Debian gives a login session (/etc/login.defs): the user's files readable to other
// accounts as that user's own session would make them; custody and the core's state set their own
// modes and do not rely on it.
constexpr mode_t kProgramUmask = 022;
// The mode a made --output file asks for, the umask taking away what it takes (as a shell's
// redirection does).
constexpr mode_t kOutputMode = 0666;
// The file-system group held from the drop to the exec of a program that must not be dumpable: the
// group the kernel shows for an id it cannot map ("nogroup" on Debian), which owns nothing. The
// account's own group stays among the supplementary ones, so no file the program can reach changes.
constexpr gid_t kNotDumpableExecGroup = 65534;
// Where the kernel says what it makes of a process whose credentials changed: 1 leaves it
// dumpable.
constexpr const char* kSuidDumpable = "/proc/sys/fs/suid_dumpable";
// The kernel's own count of threads, half of which it gives the first process as its limit of
// processes and of pending signals.
constexpr const char* kThreadsMax = "/proc/sys/kernel/threads-max";
// The highest signal number; rt_sigaction takes the kernel's signal set, 64 bits.
constexpr int kLastSignal = 64;
constexpr std::size_t kKernelSignalSetBytes = 8;

// The kernel's defaults for the first process it starts (include/asm-generic/resource.h), which
// every process descends from unless something raised or lowered them. The process and
// pending-signal counts are sized by the kernel from the machine's memory, and read.
struct DefaultLimit {
    int resource;
    rlim_t soft;
    rlim_t hard;
};
constexpr rlim_t kUnlimited = RLIM_INFINITY;
constexpr rlim_t kMebibyte = 1024 * 1024;
constexpr DefaultLimit kKernelDefaultLimits[] = {
    {RLIMIT_CPU, kUnlimited, kUnlimited},
    {RLIMIT_FSIZE, kUnlimited, kUnlimited},
    {RLIMIT_DATA, kUnlimited, kUnlimited},
    {RLIMIT_STACK, 8 * kMebibyte, kUnlimited},  // _STK_LIM
    {RLIMIT_CORE, 0, kUnlimited},
    {RLIMIT_RSS, kUnlimited, kUnlimited},
    {RLIMIT_NOFILE, 1024, 4096},  // INR_OPEN_CUR, INR_OPEN_MAX
    {RLIMIT_MEMLOCK, 8 * kMebibyte, 8 * kMebibyte},  // MLOCK_LIMIT (since Linux 5.16)
    {RLIMIT_AS, kUnlimited, kUnlimited},
    {RLIMIT_LOCKS, kUnlimited, kUnlimited},
    {RLIMIT_MSGQUEUE, 819200, 819200},  // MQ_BYTES_MAX
    {RLIMIT_NICE, 0, 0},
    {RLIMIT_RTPRIO, 0, 0},
    {RLIMIT_RTTIME, kUnlimited, kUnlimited},
};
// A number read from one of the kernel's files: a few digits and a line end.
constexpr std::size_t kKernelNumberBytes = 32;

[[noreturn]] void fail(const char* step, int error) {
    std::fprintf(stderr, "%s: %s: %s\n", kName, step, std::strerror(error));
    std::_Exit(1);
}

[[noreturn]] void refuse(const char* why) {
    std::fprintf(stderr, "%s: %s\n", kName, why);
    std::_Exit(1);
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: %s [--user NAME] [--not-dumpable] [--keep-descriptor N]... [--cgroup-procs N] "
                 "[--listen-only-on N | --no-listening] [--output FILE] [--wait] [NAME=VALUE]... -- PROGRAM "
                 "[ARGUMENT...]\n",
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
    bool notDumpable = false;
    bool starter = false;
    std::vector<int> kept;
    int cgroupProcs = -1;
    bool confined = false;
    int listening = corvane::process::kNoListeningDescriptor;
    const char* output = nullptr;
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
        } else if (argument == "--not-dumpable") {
            request.notDumpable = true;
        } else if (argument == "--starter") {
            request.starter = true;
        } else if (argument == "--keep-descriptor" && hasValue) {
            request.kept.push_back(descriptorNumber(argv[++index]));
        } else if (argument == "--cgroup-procs" && hasValue) {
            request.cgroupProcs = descriptorNumber(argv[++index]);
        } else if (argument == "--listen-only-on" && hasValue && !request.confined) {
            request.confined = true;
            request.listening = descriptorNumber(argv[++index]);
            request.kept.push_back(request.listening);
        } else if (argument == "--no-listening" && !request.confined) {
            request.confined = true;
        } else if (argument == "--output" && hasValue) {
            request.output = argv[++index];
        } else if (argument == "--wait") {
            request.wait = true;
        } else if (argument.find('=') != std::string_view::npos && argument.front() != '-' && argument.front() != '=') {
            request.environment.push_back(argv[index]);
        } else {
            usage();
        }
    }
    if (index + 1 >= argc) usage();
    if (request.starter && request.user == nullptr) usage();
    request.program = argv + index + 1;
    request.environment.push_back(nullptr);
    return request;
}

// The number in one of the kernel's files under /proc/sys, which only root writes.
unsigned long long kernelNumber(const char* path) {
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) fail(path, errno);
    char text[kKernelNumberBytes] = {};
    const ssize_t length = ::read(file, text, sizeof text - 1);
    if (length <= 0) fail(path, length < 0 ? errno : EINVAL);
    ::close(file);
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(text, &end, 10);
    if (end == text || errno != 0 || (*end != '\n' && *end != '\0')) fail(path, EINVAL);
    return number;
}

// No higher than the caller's hard limits: raising one takes a privilege root may not have (in a
// container), and a limit the caller lowered only takes away.
void kernelDefaultLimits() {
    const rlim_t perProcess = static_cast<rlim_t>(kernelNumber(kThreadsMax) / 2);
    std::vector<DefaultLimit> limits(std::begin(kKernelDefaultLimits), std::end(kKernelDefaultLimits));
    limits.push_back({RLIMIT_NPROC, perProcess, perProcess});
    limits.push_back({RLIMIT_SIGPENDING, perProcess, perProcess});
    for (const DefaultLimit& limit : limits) {
        rlimit current{};
        if (::getrlimit(limit.resource, &current) != 0) fail("getrlimit", errno);
        const rlim_t hard = std::min(limit.hard, current.rlim_max);
        const rlimit value{std::min(limit.soft, hard), hard};
        if (::setrlimit(limit.resource, &value) != 0) fail("setrlimit", errno);
    }
}

void becomeUser(const char* name, bool notDumpable, bool starter) {
    errno = 0;
    const passwd* account = ::getpwnam(name);
    if (account == nullptr) fail(name, errno != 0 ? errno : ENOENT);
    if (::initgroups(name, account->pw_gid) != 0) fail("initgroups", errno);
    // The saved group is the one the file-system group becomes just before the exec; the exec sets
    // both back to the group.
    gid_t saved = account->pw_gid;
    gid_t effective = account->pw_gid;
    if (notDumpable || starter) {
        if (account->pw_gid == kNotDumpableExecGroup) refuse("--not-dumpable: the account's own group is nogroup");
        if (kernelNumber(kSuidDumpable) == 1) refuse("--not-dumpable: fs.suid_dumpable is 1, which leaves it dumpable");
        saved = kNotDumpableExecGroup;
    }
    if (starter) effective = kNotDumpableExecGroup;
    if (::setresgid(account->pw_gid, effective, saved) != 0) fail("setresgid", errno);
    if (::setresuid(account->pw_uid, account->pw_uid, account->pw_uid) != 0) fail("setresuid", errno);
    // The kernel makes a process whose ids changed not dumpable until its exec; said here as well,
    // since the descriptors still open until then are root's.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail("PR_SET_DUMPABLE", errno);
}

// Started by the user with nogroup as its effective group (a --starter's, or a set-group-id
// copy's): that group is kept as the saved group alone (for the exec, with --not-dumpable) or
// dropped; the rest is the caller's own.
void ownAccount(bool notDumpable) {
    const gid_t group = ::getgid();
    const gid_t effective = ::getegid();
    if (notDumpable) {
        if (effective != kNotDumpableExecGroup || group == kNotDumpableExecGroup) {
            refuse("--not-dumpable: started by neither root with --user nor a program root started with --starter");
        }
        if (kernelNumber(kSuidDumpable) == 1) refuse("--not-dumpable: fs.suid_dumpable is 1, which leaves it dumpable");
    }
    if (::setresgid(group, group, notDumpable ? kNotDumpableExecGroup : group) != 0) fail("setresgid", errno);
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail("PR_SET_DUMPABLE", errno);
}

// A keyring the kernel makes for this process alone, owned by its user now, in place of the
// caller's.
void sessionKeyringOfItsOwn() {
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0) {
        // A kernel without keyrings has none of the caller's to pass on.
        if (errno != ENOSYS) fail("a session keyring of its own", errno);
    }
}

void enterCgroup(int procs) {
    // "0" names the writer itself.
    if (::write(procs, "0", 1) != 1) fail("entering the delegated cgroup", errno);
    ::close(procs);
}

void outputTo(const char* path) {
    const int file = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, kOutputMode);
    if (file < 0) fail(path, errno);
    if (::dup2(file, STDOUT_FILENO) < 0 || ::dup2(file, STDERR_FILENO) < 0) fail("dup2", errno);
    if (file != STDOUT_FILENO && file != STDERR_FILENO) ::close(file);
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

// The kernel's struct sigaction, through which every signal is reached (the C library's refuses
// the two it keeps for itself).
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

// An exec resets a caught signal, not an ignored one, and keeps the mask.
void defaultSignals() {
    const KernelSignalAction action{SIG_DFL, 0, nullptr, 0};
    for (int signal = 1; signal <= kLastSignal; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        // Under the core's listening confinement a change of SIGUSR1 is passed over: that one stays
        // ignored, as the confinement means it to.
        if (::syscall(SYS_rt_sigaction, signal, &action, nullptr, kKernelSignalSetBytes) != 0) {
            fail("a signal's default action", errno);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail("sigprocmask", errno);
}

void confine(int listening) {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    if (::sigaction(SIGUSR1, &ignored, nullptr) != 0) fail("SIGUSR1", errno);
    if (const int error = corvane::process::confineListening(listening); error != 0) fail("the listening confinement", error);
}

// execvpe searches the PATH of the launcher's own environment: it becomes the one given, or none
// (the C library's default).
void searchPathGiven(const std::vector<char*>& environment) {
    constexpr std::string_view kPath = "PATH=";
    for (char* pair : environment) {
        if (pair != nullptr && std::string_view(pair).substr(0, kPath.size()) == kPath) {
            if (::setenv("PATH", pair + kPath.size(), 1) != 0) fail("PATH", errno);
            return;
        }
    }
    if (::unsetenv("PATH") != 0) fail("PATH", errno);
}

[[noreturn]] void execute(char** program, const std::vector<char*>& environment, bool notDumpable) {
    if (::setsid() < 0) fail("setsid", errno);
    if (::chdir("/") != 0) fail("chdir /", errno);
    if (notDumpable) {
        // The exec sets the file-system group back to the group, a change of credentials after
        // which the kernel leaves the program not dumpable.
        ::setfsgid(kNotDumpableExecGroup);
        if (static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != kNotDumpableExecGroup) {
            fail("setfsgid", EPERM);
        }
    }
    ::execvpe(program[0], program, const_cast<char* const*>(environment.data()));
    fail(program[0], errno);
}

volatile sig_atomic_t gProgram = 0;

void passOn(int signal) {
    // The program leads its own session and its process group; a signal that comes before it has
    // made them reaches it directly.
    if (gProgram > 0 && ::kill(-gProgram, signal) != 0) ::kill(gProgram, signal);
}

[[noreturn]] void startAndWait(char** program, const std::vector<char*>& environment, bool notDumpable) {
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (const int signal : kForwardedSignals) sigaddset(&forwarded, signal);
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &forwarded, &before);
    const pid_t child = ::fork();
    if (child < 0) fail("fork", errno);
    if (child == 0) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        execute(program, environment, notDumpable);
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
    kernelDefaultLimits();
    if (request.user != nullptr) {
        becomeUser(request.user, request.notDumpable, request.starter);
    } else if (request.notDumpable || ::getegid() != ::getgid()) {
        ownAccount(request.notDumpable);
    }
    sessionKeyringOfItsOwn();
    ::umask(kProgramUmask);
    if (request.cgroupProcs >= 0) enterCgroup(request.cgroupProcs);
    if (request.output != nullptr) outputTo(request.output);
    closeTheRest(request.kept);
    standardStreamsWithoutTerminals();
    defaultSignals();
    searchPathGiven(request.environment);
    // Last, since the confinement refuses the changes of SIGUSR1 that the default actions above make.
    if (request.confined) confine(request.listening);
    // A process-group leader cannot make a session of its own: it stays as the program's parent.
    if (request.wait || ::getpgrp() == ::getpid()) {
        startAndWait(request.program, request.environment, request.notDumpable);
    }
    execute(request.program, request.environment, request.notDumpable);
}
