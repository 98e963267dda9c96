// The keeper of one child-runner job (child_runner.hpp): a small program of its own, carried inside
// every program that starts children and executed from that copy, so that starting a job copies
// nothing of the calling program's address space (the caller spawns it with vfork semantics).
// It leads the job's process group (the caller's spawn made it so), is the child subreaper of
// everything the command starts (a descendant that leaves the group, or whose parent ends, becomes
// the keeper's child, never the caller's), reaps what ends while the job runs, and passes on the
// command's wait status. When the caller closes the control pipe (the job is over, or its time is)
// it kills every process left under it, in the group or not, reaps them all and exits. It dies
// with the thread that started it, and the command dies with it.
//
// Built without the platform library and without sanitizers, statically: it runs before anything
// of the caller could be trusted to hold in a fresh process, and it reads nothing but its arguments
// and descriptors (child_keeper_protocol.hpp).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/process/child_keeper_protocol.hpp"
#include "platform/process/listening_confinement.hpp"

namespace {

using namespace corvane::process::keeper;

// Exit status of a keeper that could not take up its job; the caller sees the missing launch
// report or wait status, not this value.
constexpr int kKeeperFailed = 127;

struct Job {
    pid_t caller = -1;
    int slots = 0;
    bool keepProgramOpen = false;
    bool opensNoListener = false;
    bool inCgroup = false;
    char** command = nullptr;
};

[[noreturn]] void reportAndExit(int reportSlot, int error) {
    (void)!::write(reportSlot, &error, sizeof error);
    ::_exit(kKeeperFailed);
}

bool parseJob(int argc, char** argv, Job& job) {
    if (argc <= kArgumentCommand) return false;
    char* end = nullptr;
    const long caller = std::strtol(argv[kArgumentCaller], &end, 10);
    if (*end != '\0' || caller <= 0) return false;
    const long slots = std::strtol(argv[kArgumentSlots], &end, 10);
    if (*end != '\0' || slots < 4 || slots > kMaximumSlots) return false;
    const bool script = std::strcmp(argv[kArgumentProgramKind], kKeeperScript) == 0;
    if (!script && std::strcmp(argv[kArgumentProgramKind], kKeeperBinary) != 0) return false;
    const bool noListener = std::strcmp(argv[kArgumentListening], kKeeperNoListener) == 0;
    if (!noListener && std::strcmp(argv[kArgumentListening], kKeeperListening) != 0) return false;
    const bool inCgroup = std::strcmp(argv[kArgumentCgroup], kKeeperInCgroup) == 0;
    if (!inCgroup && std::strcmp(argv[kArgumentCgroup], kKeeperNoCgroup) != 0) return false;
    job = {static_cast<pid_t>(caller), static_cast<int>(slots), script, noListener, inCgroup, argv + kArgumentCommand};
    return true;
}

// Reads exactly `size` bytes; false when the pipe ends first.
bool readExactly(int fd, void* into, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = ::read(fd, bytes + done, size - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

// The command's environment, from the environment pipe (child_keeper_protocol.hpp), as the list an
// exec takes. Read here, in the command's own process, so that the keeper never holds it. A job
// called off before its block came ends this process; a block that is not one is reported.
char** receivedEnvironment(const Job& job) {
    const int pipe = environmentSlot(job.slots);
    const int report = launchReportSlot(job.slots);
    std::uint64_t size = 0;
    if (!readExactly(pipe, &size, sizeof size)) ::_exit(kKeeperFailed);
    if (size > kMaximumEnvironmentBytes) reportAndExit(report, E2BIG);
    auto* block = static_cast<char*>(std::malloc(size + 1));
    if (block == nullptr) reportAndExit(report, ENOMEM);
    if (!readExactly(pipe, block, size)) ::_exit(kKeeperFailed);
    if (size > 0 && block[size - 1] != '\0') reportAndExit(report, EINVAL);
    std::size_t count = 0;
    for (std::uint64_t i = 0; i < size; ++i) count += block[i] == '\0' ? 1 : 0;
    auto** entries = static_cast<char**>(std::calloc(count + 1, sizeof(char*)));
    if (entries == nullptr) reportAndExit(report, ENOMEM);
    std::size_t entry = 0;
    for (std::uint64_t at = 0; at < size; at += std::strlen(block + at) + 1) entries[entry++] = block + at;
    return entries;
}

// For a command that opens no listener, SIGUSR1 is ignored from the command's fork (the keeper's
// own action, which the fork copies) through its exec, and the confinement keeps it so
// (listening_confinement.hpp): a debugger signal sent at any moment of the job does nothing.
void ignoreDebuggerSignal(const Job& job) {
    if (!job.opensNoListener) return;
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignored, nullptr);
}

// The command's process before its exec: default signal handling (the keeper's ignored SIGTERM and
// blocked SIGCHLD, and the caller's ignored SIGPIPE, must not survive the exec) but SIGUSR1
// ignored for a command that opens no listener, death with its keeper, its environment from the
// caller, nothing open but its slots and the launch report (close-on-exec), the listening
// confinement where the job asks for it (last: it holds from the exec's first instruction), then
// the exec of the program descriptor. A failure is reported through the launch report; a command
// that was to be confined never runs without it.
[[noreturn]] void becomeCommand(const Job& job, pid_t keeper) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        // SIGUSR1 stays ignored throughout, as the fork left it: set to its default even for a
        // moment, a SIGUSR1 then would end the process before its exec.
        if (signal == SIGUSR1 && job.opensNoListener) continue;
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(kKeeperFailed);
    char** environment = receivedEnvironment(job);
    const int report = launchReportSlot(job.slots);
    ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0U, 0U);
    ::fcntl(report, F_SETFD, FD_CLOEXEC);
    const int program = job.slots - 1;
    if (!job.keepProgramOpen) ::fcntl(program, F_SETFD, FD_CLOEXEC);
    if (job.opensNoListener) {
        using namespace corvane::process;
        if (const int error = confineListening(kNoListeningDescriptor); error != 0) reportAndExit(report, error);
    }
    ::syscall(SYS_execveat, program, "", job.command, environment, AT_EMPTY_PATH);
    reportAndExit(report, errno);
}

// Closes every descriptor but the three kept.
void closeAllBut(int a, int b, int c) {
    int kept[3] = {a, b, c};
    std::sort(kept, kept + 3);
    unsigned from = 0;
    for (int fd : kept) {
        if (static_cast<unsigned>(fd) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1, 0U);
        from = static_cast<unsigned>(fd) + 1;
    }
    ::syscall(SYS_close_range, from, ~0U, 0U);
}

// The command started and whether the caller has its wait status yet.
struct Kept {
    pid_t command = -1;
    int statusPipe = -1;
    bool reported = false;

    void note(pid_t ended, int status) {
        if (ended == command && !reported) {
            (void)!::write(statusPipe, &status, sizeof status);
            reported = true;
        }
    }
    // Reaps every child that has ended, without waiting.
    void reapEnded() {
        int status = 0;
        pid_t ended;
        while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) note(ended, status);
    }
};

enum class Listed { none, some, unreadable };

// SIGKILL to every child the keeper has now, as the kernel lists them (zombies included). Their
// pids cannot be reused meanwhile: only the keeper reaps them.
Listed killListedChildren() {
    int list = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (list < 0) return Listed::unreadable;
    bool any = false;
    pid_t pid = 0;
    bool inNumber = false;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(list, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        for (ssize_t i = 0; i < count; ++i) {
            if (buffer[i] >= '0' && buffer[i] <= '9') {
                pid = pid * 10 + (buffer[i] - '0');
                inNumber = true;
            } else if (inNumber) {
                ::kill(pid, SIGKILL);
                any = true;
                pid = 0;
                inNumber = false;
            }
        }
    }
    if (inNumber) {
        ::kill(pid, SIGKILL);
        any = true;
    }
    ::close(list);
    return any ? Listed::some : Listed::none;
}

// The keeper's own set-up: death with the calling thread (checked against a caller already gone),
// subreaper, SIGTERM ignored (the group's SIGTERM at the deadline is for the command; the keeper
// stays to end the rest), SIGPIPE ignored (a caller gone before the status is written must not end
// the keeper before it has ended the job) and SIGCHLD delivered through a descriptor. Returns that
// descriptor.
int takeUpJob(const Job& job) {
    const int report = launchReportSlot(job.slots);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != job.caller) ::_exit(kKeeperFailed);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) reportAndExit(report, errno);
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignored, nullptr);
    ::sigaction(SIGPIPE, &ignored, nullptr);
    sigset_t childEvents;
    sigemptyset(&childEvents);
    sigaddset(&childEvents, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &childEvents, nullptr);
    const int childSignals = ::signalfd(-1, &childEvents, SFD_CLOEXEC | SFD_NONBLOCK);
    if (childSignals < 0) reportAndExit(report, errno);
    return childSignals;
}

// Reaps what ends while the job runs, until the caller ends the job (it never writes: any event on
// the control pipe is the end).
void keepUntilEnded(Kept& kept, int control, int childSignals) {
    for (;;) {
        pollfd watched[2] = {{control, POLLIN, 0}, {childSignals, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[1].revents != 0) {
            signalfd_siginfo drained;
            while (::read(childSignals, &drained, sizeof drained) > 0) {
            }
            kept.reapEnded();
        }
        if (watched[0].revents != 0) return;
    }
}

// Moves the keeper into the job's cgroup ("0" names the writer), before anything of the job exists:
// the command's process and all it starts are then born there, and cannot leave it by a new
// session, a double fork or anything they do to their environment or image. A job that cannot be
// placed does not start.
void enterJobCgroup(const Job& job) {
    const int report = launchReportSlot(job.slots);
    const int directory = cgroupSlot(job.slots);
    const int procs = ::openat(directory, "cgroup.procs", O_WRONLY | O_CLOEXEC);
    if (procs < 0) reportAndExit(report, errno);
    ssize_t written;
    while ((written = ::write(procs, "0", 1)) < 0 && errno == EINTR) {
    }
    if (written != 1) reportAndExit(report, errno);
    ::close(procs);
    ::close(directory);
}

// Kills and reaps every process left under the keeper until none is left.
void endEverything(Kept& kept) {
    for (;;) {
        kept.reapEnded();
        const Listed listed = killListedChildren();
        // Without the kernel's list (no /proc) the group is all that can be reached.
        if (listed == Listed::unreadable) {
            ::kill(-::getpid(), SIGKILL);
            return;
        }
        int status = 0;
        // None listed: either none is left, or one was handed over after the listing.
        const pid_t ended = ::waitpid(-1, &status, listed == Listed::none ? WNOHANG : 0);
        if (ended > 0) kept.note(ended, status);
        if (ended < 0 && errno == ECHILD) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kKeeperProbe) == 0) return 0;
    Job job;
    if (!parseJob(argc, argv, job)) return kKeeperFailed;
    ::close(imageSlot(job.slots));
    const int childSignals = takeUpJob(job);
    if (job.inCgroup) enterJobCgroup(job);

    Kept kept;
    kept.statusPipe = statusSlot(job.slots);
    const pid_t keeper = ::getpid();
    ignoreDebuggerSignal(job);
    kept.command = ::fork();
    if (kept.command < 0) reportAndExit(launchReportSlot(job.slots), errno);
    if (kept.command == 0) becomeCommand(job, keeper);
    // The caller may now spend what the job costs: the command's process exists.
    (void)!::write(launchReportSlot(job.slots), &kCommandProcessStarted, sizeof kCommandProcessStarted);
    // Nothing of the command's stays open here: the output pipes must close when the command's side
    // does, the launch report when the command has made its exec, and the environment pipe is the
    // command's alone.
    const int control = controlSlot(job.slots);
    closeAllBut(control, kept.statusPipe, childSignals);
    // Started from an image its user may not read, the keeper was not dumpable while it held the
    // environment pipe. It holds nothing of the command's now, and is shown again like any process
    // of its user: a walk up a process chain passes through it (a lifecycle client a job started).
    ::prctl(PR_SET_DUMPABLE, 1);

    keepUntilEnded(kept, control, childSignals);
    endEverything(kept);
    return 0;
}
