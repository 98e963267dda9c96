// corvane-development-bounded-read --bytes N --seconds T --user NAME [--if-present] FILE
// corvane-development-bounded-read --bytes N --seconds T --output NAME [--errors FD] -- PROGRAM [ARGUMENT...]
//
// The one way the run command (started as root) takes in bytes another account wrote: the
// contents of one of that account's files, or what a program it started as that account writes to
// its standard output. Whatever that account does to the file or to the program, this ends within
// T seconds, passes on at most N bytes, and never reads anything but a regular file:
//   - FILE is opened by a child of this process that has become NAME (its groups, group and user,
//     all three ids, not dumpable, so that no process of NAME can attach to it or take its
//     descriptors), without blocking and without becoming its controlling terminal; anything but a
//     regular file (a FIFO, a socket, a device, a directory), or one larger than N bytes, is
//     refused at once, naming the file and what was there. A link is followed as NAME would
//     follow it: what it reaches NAME could read anyway. With --if-present, a FILE that is not
//     there reads as nothing. Where this process already is NAME (a run command of the user's
//     own), it reads as it is;
//   - PROGRAM (the user launcher, which drops to the account) runs as this process's child with
//     its standard output on a pipe; once the program has ended, what is in the pipe is read
//     without waiting for its end (another process may hold its writing end open). With
//     --errors, the program's standard error is the descriptor FD instead of this process's own:
//     the program's lines go where the run command marks them as the user's, while this process's
//     own refusals stay the run command's.
// What was read goes to standard output. A refusal, a program that wrote more than N bytes or that
// did not end within T seconds (or a file not read by then) ends the child (this process started
// it) and exits with kRefusedStatus after one line on standard error naming FILE or NAME and what
// was there. SIGINT, SIGTERM and SIGHUP end the child and then this process, as the signal would
// have: the run command ends at any step.
//
// Exit status: the program's own (128 + the signal for one a signal ended), 0 for a file read,
// kRefusedStatus for a refusal, 2 for a bad command line.
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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

long long positiveNumber(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || number <= 0) usage();
    return number;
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
            request.bytes = positiveNumber(argv[index + 1]);
        } else if (option == "--seconds") {
            request.seconds = positiveNumber(argv[index + 1]);
        } else if (option == "--user") {
            request.user = argv[index + 1];
        } else if (option == "--output") {
            request.output = argv[index + 1];
        } else if (option == "--errors") {
            const long long descriptor = positiveNumber(argv[index + 1]);
            if (descriptor > INT_MAX) usage();
            request.errors = static_cast<int>(descriptor);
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

// What a file's mode says it is, in a refusal's words.
const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a directory";
    return "no regular file";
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
    // A FIFO opens at once without O_NONBLOCK's wait for a writer; a terminal is never taken as
    // the controlling one.
    const int file = ::open(request.file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0 && errno == ENOENT && request.ifPresent) std::_Exit(0);
    if (file < 0) {
        // open refuses a socket with ENXIO.
        if (errno == ENXIO) {
            std::fprintf(stderr, "%s is a socket, not a regular file: this run reads nothing else of the user %s's\n",
                         request.file, request.user);
        } else {
            std::fprintf(stderr, "%s could not be read as the user %s: %s\n", request.file, request.user,
                         std::strerror(errno));
        }
        std::_Exit(kRefusedStatus);
    }
    struct stat status {};
    if (::fstat(file, &status) != 0) fail(request.file, errno);
    if (!S_ISREG(status.st_mode)) {
        std::fprintf(stderr, "%s is %s, not a regular file: this run reads nothing else of the user %s's\n",
                     request.file, kindOf(status.st_mode), request.user);
        std::_Exit(kRefusedStatus);
    }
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
        ::kill(child, SIGKILL);
        fail("pidfd_open", errno);
    }

    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(request.seconds);
    std::string read;
    bool ended = false;
    bool drained = false;
    std::string refusal;
    char buffer[kChunk];
    while (!drained && refusal.empty() && gEndingSignal == 0) {
        pollfd watched[2] = {{channel[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
        const int ready = ::poll(watched, ended ? 1 : 2, ended ? 0 : millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) fail("poll", errno);
        if (ready == 0 && !ended) {
            refusal = "did not finish within " + std::to_string(request.seconds) + " s";
            break;
        }
        if (!ended && (watched[1].revents & POLLIN) != 0) ended = true;
        if ((watched[0].revents & (POLLIN | POLLHUP)) != 0) {
            const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
            if (got < 0 && errno != EINTR) fail("read", errno);
            if (got == 0) drained = true;
            if (got > 0) read.append(buffer, static_cast<size_t>(got));
            if (static_cast<long long>(read.size()) > request.bytes) {
                refusal = "wrote more than the " + std::to_string(request.bytes) + " bytes this run reads of it";
            }
        } else if (ended) {
            // The program has ended and nothing more is in the pipe now: whatever holds its writing
            // end open is not waited for.
            drained = true;
        }
    }
    if (!refusal.empty() || gEndingSignal != 0) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid", errno);
    }
    if (gEndingSignal != 0) endAsSignalled(gEndingSignal);
    if (!refusal.empty()) {
        std::fprintf(stderr, "%s %s\n", what, refusal.c_str());
        return kRefusedStatus;
    }
    for (size_t written = 0; written < read.size();) {
        const ssize_t put = ::write(STDOUT_FILENO, read.data() + written, read.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) fail("write", errno);
        written += static_cast<size_t>(put);
    }
    if (WIFSIGNALED(status)) return kSignalledStatusBase + WTERMSIG(status);
    return WEXITSTATUS(status);
}
