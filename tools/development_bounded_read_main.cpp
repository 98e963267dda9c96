// corvane-development-bounded-read --bytes N --seconds T --user NAME [--if-present] FILE
// corvane-development-bounded-read --bytes N --seconds T --output NAME [--errors FD] -- PROGRAM [ARGUMENT...]
//
// The one way the run command (started as root) takes in bytes another account wrote: the
// contents of one of that account's files, or what a program it started as that account writes to
// its standard output. Whatever that account does to the file or to the program, this ends within
// T seconds (and kEndingMarginMilliseconds for ending what it started), passes on at most N bytes,
// and never reads anything but a regular file:
//   - FILE is opened by a child of this process that has become NAME (its groups, group and user,
//     all three ids, not dumpable, so that no process of NAME can attach to it or take its
//     descriptors), in a session of its own without a controlling terminal and with "/" as its
//     working directory, without blocking and without becoming its controlling terminal; anything
//     but a regular file (a FIFO, a socket, a device, a terminal, a directory), or one larger than
//     N bytes, is refused at once, naming the file and what was there. A link is followed as NAME
//     would follow it: what it reaches NAME could read anyway. A link of a process's own in /proc
//     (its cwd, root, exe or a descriptor, which reach past the permissions of the directories
//     above what they name) is not followed: through the child's own, NAME would read what only
//     root reaches. With --if-present, a FILE that is not there reads as nothing. Where this process
//     already is NAME (a run command of the user's own), it reads as it is;
//   - PROGRAM (the user launcher, which drops to the account and starts from "/") runs as this
//     process's child with its standard output on a pipe; once the program has ended, what is in
//     the pipe is read without waiting for its end (another process may hold its writing end
//     open). A program that closes or passes on its standard output and goes on, or stops, is
//     still bounded by T. With --errors, the program's standard error is the descriptor FD instead
//     of this process's own: the program's lines go where the run command marks them as the
//     user's, while this process's own refusals stay the run command's.
// What was read goes to standard output. A refusal, a program that wrote more than N bytes or that
// did not end within T seconds (or a file not read by then) ends, with SIGKILL, the child and
// every process it started (this process is their subreaper: one that left its session or its
// parent is still this one's), then exits with kRefusedStatus after one line on standard error
// naming FILE or NAME and what was there. SIGINT, SIGTERM and SIGHUP end them the same way and
// then this process, as the signal would have: the run command ends at any step.
//
// N is 1 to kMostBytes and T 1 to kMostSeconds, written in decimal digits alone; anything else
// is a bad command line.
//
// Exit status: the program's own (128 + the signal for one a signal ended), 0 for a file read,
// kRefusedStatus for a refusal, 2 for a bad command line.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <linux/major.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "tools/option_number.hpp"

extern char** environ;

namespace {

constexpr const char* kName = "corvane-development-bounded-read";
// What this exits with when it refused what it found; the run command tells it from a program's
// own failures by it.
constexpr int kRefusedStatus = 125;
// The exit status of a program a signal ended, as a shell reports it.
constexpr int kSignalledStatusBase = 128;
// The most that is read at a time.
constexpr size_t kChunk = 65536;
// The most --bytes takes: what is read is held in memory until the program ends. The run command
// reads a megabyte at most of anything.
constexpr long long kMostBytes = 64LL * 1024 * 1024;
// The most --seconds takes: a day. The run command's longest step (an enrollment) takes minutes.
constexpr long long kMostSeconds = 24LL * 60 * 60;
// How long ending what this started may take once its time is up: SIGKILL ends a process at
// once, the kernel's own waits aside. The caller has its answer within T seconds and this.
constexpr int kEndingMarginMilliseconds = 1000;
// How often the processes left are looked for while they end.
constexpr long kEndingLookNanoseconds = 1000000;
// The signals that end this process and its child, whatever step the run command is at.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: %s --bytes N --seconds T --user NAME [--if-present] FILE\n"
                 "       %s --bytes N --seconds T --output NAME [--errors FD] -- PROGRAM [ARGUMENT...]\n",
                 kName, kName);
    std::_Exit(2);
}

[[noreturn]] void fail(const char* step, int error) {
    std::fprintf(stderr, "%s: %s: %s\n", kName, step, std::strerror(error));
    std::_Exit(1);
}

// OPTION's value: decimal digits alone (no sign, space or base), 1 to MOST; else a bad command
// line, said with the range.
long long numberWithin(std::string_view option, const char* text, long long most) {
    const std::optional<long long> number = corvane::tools::optionNumber(text, 1, most);
    if (!number) {
        std::fprintf(stderr, "%s: %.*s takes a whole number from 1 to %lld\n", kName, static_cast<int>(option.size()),
                     option.data(), most);
        usage();
    }
    return *number;
}

struct Request {
    long long bytes = 0;
    long long seconds = 0;
    const char* user = nullptr;
    const char* file = nullptr;
    const char* output = nullptr;
    // The program's standard error, where it is not this process's own (none: -1).
    int errors = -1;
    bool ifPresent = false;
    char** program = nullptr;
};

Request parse(int argc, char** argv) {
    Request request;
    int index = 1;
    for (; index + 1 < argc; index += 2) {
        const std::string_view option = argv[index];
        if (option == "--bytes") {
            request.bytes = numberWithin(option, argv[index + 1], kMostBytes);
        } else if (option == "--seconds") {
            request.seconds = numberWithin(option, argv[index + 1], kMostSeconds);
        } else if (option == "--user") {
            request.user = argv[index + 1];
        } else if (option == "--output") {
            request.output = argv[index + 1];
        } else if (option == "--errors") {
            request.errors = static_cast<int>(numberWithin(option, argv[index + 1], INT_MAX));
        } else {
            break;
        }
    }
    if (request.bytes == 0 || request.seconds == 0 || (request.user == nullptr) == (request.output == nullptr)) usage();
    if (request.errors >= 0 && request.output == nullptr) usage();
    if (request.user != nullptr) {
        if (index + 2 == argc && std::string_view(argv[index]) == "--if-present") {
            request.ifPresent = true;
            ++index;
        }
        if (index + 1 != argc) usage();
        request.file = argv[index];
    } else {
        if (index + 1 >= argc || std::string_view(argv[index]) != "--") usage();
        request.program = argv + index + 1;
    }
    return request;
}

// Whether a character device is a terminal: a virtual console or serial line, /dev/tty and
// /dev/console, or a pseudo-terminal.
bool terminalDevice(dev_t device) {
    const unsigned kind = ::major(device);
    return kind == TTY_MAJOR || kind == TTYAUX_MAJOR ||
           (kind >= UNIX98_PTY_MASTER_MAJOR && kind < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT);
}

// What a file's mode says it is, in a refusal's words.
const char* kindOf(const struct stat& status) {
    if (S_ISFIFO(status.st_mode)) return "a FIFO";
    if (S_ISSOCK(status.st_mode)) return "a socket";
    if (S_ISCHR(status.st_mode)) {
        return terminalDevice(status.st_rdev) ? "a terminal (a character device)" : "a character device";
    }
    if (S_ISBLK(status.st_mode)) return "a block device";
    if (S_ISDIR(status.st_mode)) return "a directory";
    return "no regular file";
}

// FILE opened as this process would open it, but that no link of a process's own in /proc is
// followed on the way.
int openWithoutProcessLinks(const char* file, int flags) {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags);
    how.resolve = RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, file, &how, sizeof how));
}

[[noreturn]] void refuseNotRegular(const Request& request, const char* kind) {
    std::fprintf(stderr, "%s is %s, not a regular file: this run reads nothing else of the user %s's\n", request.file,
                 kind, request.user);
    std::_Exit(kRefusedStatus);
}

// The child that reads FILE as NAME, writing what it read to `into`; exits with kRefusedStatus
// after saying why when it refuses.
[[noreturn]] void readAsUser(const Request& request, int into) {
    errno = 0;
    const passwd* account = ::getpwnam(request.user);
    if (account == nullptr) fail(request.user, errno != 0 ? errno : ENOENT);
    uid_t real = 0, effective = 0, saved = 0;
    ::getresuid(&real, &effective, &saved);
    if (real != account->pw_uid || effective != account->pw_uid || saved != account->pw_uid) {
        if (::initgroups(request.user, account->pw_gid) != 0) fail("initgroups", errno);
        if (::setresgid(account->pw_gid, account->pw_gid, account->pw_gid) != 0) fail("setresgid", errno);
        if (::setresuid(account->pw_uid, account->pw_uid, account->pw_uid) != 0) fail("setresuid", errno);
    }
    // The kernel makes a process whose ids changed not dumpable; said here as well: the pipe to
    // the caller is held until the end.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail("PR_SET_DUMPABLE", errno);
    // Nothing of the caller's is reached through the child: not its terminal (/dev/tty names the
    // controlling one), not its working directory (/proc/self/cwd).
    if (::setsid() < 0) fail("setsid", errno);
    if (::chdir("/") != 0) fail("chdir /", errno);
    // A FIFO opens at once without O_NONBLOCK's wait for a writer; a terminal is never taken as
    // the controlling one.
    const int file = openWithoutProcessLinks(request.file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0 && errno == ENOENT && request.ifPresent) std::_Exit(0);
    if (file < 0 && errno == ELOOP) {
        std::fprintf(stderr,
                     "%s leads through a link of a process's own in /proc or through too many links: this run "
                     "follows neither for the user %s\n",
                     request.file, request.user);
        std::_Exit(kRefusedStatus);
    }
    if (file < 0 && errno == ENXIO) {
        // Refused by what is there (a socket, a terminal this process does not control, a device
        // without its driver): named by its mode, looked at without opening it.
        const int found = openWithoutProcessLinks(request.file, O_PATH | O_CLOEXEC);
        struct stat status {};
        if (found >= 0 && ::fstat(found, &status) == 0) refuseNotRegular(request, kindOf(status));
        errno = ENXIO;
    }
    if (file < 0) {
        std::fprintf(stderr, "%s could not be read as the user %s: %s\n", request.file, request.user,
                     std::strerror(errno));
        std::_Exit(kRefusedStatus);
    }
    struct stat status {};
    if (::fstat(file, &status) != 0) fail(request.file, errno);
    if (!S_ISREG(status.st_mode)) refuseNotRegular(request, kindOf(status));
    if (status.st_size > request.bytes) {
        std::fprintf(stderr, "%s holds %lld bytes, more than the %lld this run reads of it\n", request.file,
                     static_cast<long long>(status.st_size), request.bytes);
        std::_Exit(kRefusedStatus);
    }
    // A regular file reads without waiting; the parent's count stops a file that grows meanwhile.
    const int flags = ::fcntl(file, F_GETFL);
    if (flags < 0 || ::fcntl(file, F_SETFL, flags & ~O_NONBLOCK) != 0) fail(request.file, errno);
    char buffer[kChunk];
    long long left = request.bytes + 1;
    while (left > 0) {
        const ssize_t got = ::read(file, buffer, static_cast<size_t>(std::min<long long>(left, kChunk)));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(request.file, errno);
        if (got == 0) break;
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(into, buffer + written, static_cast<size_t>(got - written));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) std::_Exit(1);
            written += put;
        }
        left -= got;
    }
    std::_Exit(0);
}

volatile sig_atomic_t gChild = 0;
volatile sig_atomic_t gEndingSignal = 0;

void endChild(int signal) {
    gEndingSignal = signal;
    if (gChild > 0) ::kill(gChild, SIGKILL);
}

// Milliseconds left until DEADLINE (CLOCK_MONOTONIC), at least 0.
int millisecondsUntil(const timespec& deadline) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left =
        (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000LL;
    return static_cast<int>(std::max(0LL, std::min(left, static_cast<long long>(INT_MAX))));
}

// The processes whose parent this process is: the child and whatever it started that was left
// to this one, its subreaper, when its parent ended.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return found;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(processes)) {
        const std::string_view name = entry->d_name;
        pid_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
        const int stat = ::openat(::dirfd(processes), (std::string(name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (stat < 0) continue;
        char text[512];
        const ssize_t got = ::read(stat, text, sizeof text - 1);
        ::close(stat);
        if (got <= 0) continue;
        // "PID (COMMAND) STATE PPID ...": the command may hold anything, ")" included.
        const std::string_view line(text, static_cast<size_t>(got));
        const size_t close = line.rfind(')');
        if (close == std::string_view::npos || close + 4 >= line.size()) continue;
        const std::string_view rest = line.substr(close + 4);
        pid_t parent = 0;
        std::from_chars(rest.data(), rest.data() + rest.size(), parent);
        if (parent == self) found.push_back(pid);
    }
    ::closedir(processes);
    return found;
}

// Ends every process this one started that is still its child (the child itself until it is
// collected, and whatever the child started, left to this process) with SIGKILL and collects them,
// until none is left or the margin has passed; false when some could not be seen ended. A child
// not yet collected keeps its pid, so no other process is ever signalled.
bool endEverythingStarted() {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kEndingMarginMilliseconds / 1000;
    deadline.tv_nsec += (kEndingMarginMilliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        const std::vector<pid_t> left = children();
        if (left.empty()) return true;
        if (millisecondsUntil(deadline) == 0) return false;
        for (const pid_t pid : left) ::kill(pid, SIGKILL);
        const timespec pause{0, kEndingLookNanoseconds};
        ::nanosleep(&pause, nullptr);
    }
}

[[noreturn]] void endAsSignalled(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
    std::_Exit(kSignalledStatusBase + signal);
}

}  // namespace

int main(int argc, char** argv) {
    // Every byte of this process's environment would be readable, through /proc/self/environ, by
    // the child that becomes the user: it starts again with none (the launcher names what the
    // program gets).
    if (environ != nullptr && environ[0] != nullptr) {
        char* none[] = {nullptr};
        ::execve("/proc/self/exe", argv, none);
        fail("/proc/self/exe", errno);
    }
    const Request request = parse(argc, argv);
    const char* what = request.file != nullptr ? request.file : request.output;
    // Whatever the child starts stays this process's to end, even once the child has ended or the
    // process has left its session.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) fail("PR_SET_CHILD_SUBREAPER", errno);

    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) fail("pipe", errno);
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : kEndingSignals) sigaddset(&ending, signal);
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &ending, &before);
    const pid_t child = ::fork();
    if (child < 0) fail("fork", errno);
    if (child == 0) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        if (::dup2(channel[1], STDOUT_FILENO) < 0) std::_Exit(1);
        if (request.file != nullptr) {
            ::close(STDIN_FILENO);
            ::syscall(SYS_close_range, 3U, ~0U, 0);
            readAsUser(request, STDOUT_FILENO);
        }
        if (request.errors >= 0 && ::dup2(request.errors, STDERR_FILENO) < 0) std::_Exit(1);
        ::execvp(request.program[0], request.program);
        fail(request.program[0], errno);
    }
    gChild = child;
    struct sigaction action {};
    action.sa_handler = endChild;
    for (const int signal : kEndingSignals) ::sigaction(signal, &action, nullptr);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::close(channel[1]);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0) {
        endEverythingStarted();
        fail("pidfd_open", errno);
    }

    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(request.seconds);
    std::string read;
    // The child has ended (until then, the deadline holds, whatever its standard output did).
    bool ended = false;
    // Its standard output has reached its end or, once the child has ended, holds nothing more now.
    bool drained = false;
    std::string refusal;
    char buffer[kChunk];
    while (!(ended && drained) && refusal.empty() && gEndingSignal == 0) {
        pollfd watched[2] = {{drained ? -1 : channel[0], POLLIN, 0}, {ended ? -1 : pidfd, POLLIN, 0}};
        const int ready = ::poll(watched, 2, ended ? 0 : millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) fail("poll", errno);
        if (ready == 0 && !ended) {
            refusal = "did not finish within " + std::to_string(request.seconds) + " s";
            break;
        }
        if ((watched[1].revents & POLLIN) != 0) ended = true;
        if ((watched[0].revents & (POLLIN | POLLHUP)) != 0) {
            const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
            if (got < 0 && errno != EINTR) fail("read", errno);
            if (got == 0) drained = true;
            if (got > 0) read.append(buffer, static_cast<size_t>(got));
            if (static_cast<long long>(read.size()) > request.bytes) {
                refusal = "wrote more than the " + std::to_string(request.bytes) + " bytes this run reads of it";
            }
        } else if (ended && watched[0].fd >= 0) {
            // The program has ended and nothing more is in the pipe now: whatever holds its writing
            // end open is not waited for.
            drained = true;
        }
    }
    const auto endEverything = [&] {
        if (!endEverythingStarted()) {
            std::fprintf(stderr, "%s: what %s started did not end within %d ms of SIGKILL\n", kName, what,
                         kEndingMarginMilliseconds);
        }
        if (gEndingSignal != 0) endAsSignalled(gEndingSignal);
    };
    if (!refusal.empty() || gEndingSignal != 0) {
        endEverything();
        std::fprintf(stderr, "%s %s\n", what, refusal.c_str());
        return kRefusedStatus;
    }
    // The child has ended: once collected, its pid may be another process's, which the ending
    // signals' handler must not reach.
    gChild = 0;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid", errno);
    }
    // A signal that came while the child was collected still ends what is left and this process.
    if (gEndingSignal != 0) endEverything();
    for (size_t written = 0; written < read.size();) {
        const ssize_t put = ::write(STDOUT_FILENO, read.data() + written, read.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) fail("write", errno);
        written += static_cast<size_t>(put);
    }
    if (WIFSIGNALED(status)) return kSignalledStatusBase + WTERMSIG(status);
    return WEXITSTATUS(status);
}
