#include "platform/process/child_runner.hpp"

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
#include <cstring>

#include "platform/corvane_error.hpp"

namespace corvane::process {

namespace {

using Clock = std::chrono::steady_clock;

// One pipe read is at most this much; the bound on what is kept is the caller's.
constexpr std::size_t kReadChunkBytes = 65536;

[[noreturn]] void throwErrno(int error) {
    throw CorvaneError(kChildProcessErrorDomain, error, std::strerror(error));
}

UniqueFd openOrThrow(const char* path, int flags) {
    UniqueFd fd(::open(path, flags | O_CLOEXEC));
    if (!fd.valid()) throwErrno(errno);
    return fd;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throwErrno(errno);
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throwErrno(errno);
}

bool isScript(int fd) {
    char magic[2] = {};
    return ::pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
}

// What the command's process does before its exec, async-signal-safe calls only: default signal
// handling (an ignored SIGPIPE would otherwise survive the exec), death with its keeper, the
// descriptors in their slots and nothing else open, then the exec of the checked descriptor. A
// failure is reported through the close-on-exec error pipe, whose end of file tells the caller
// that the exec happened.
[[noreturn]] void becomeCommand(pid_t keeper, const int* sources, int slotCount, bool keepProgramOpen, int errorPipe,
                                const char* workingDirectory, char* const* argv, char* const* envp) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(127);

    // Slots 0 .. slotCount-1 hold the standard streams, the passed descriptors and the program (the
    // last); the error pipe goes right above them. Every source is first copied above all slots so
    // that placing one never overwrites another.
    const int errorSlot = slotCount;
    int moved[64];
    int report = 0;
    int reportTo = errorPipe;
    for (int i = 0; i <= slotCount; ++i) {
        int source = i < slotCount ? sources[i] : errorPipe;
        moved[i] = ::fcntl(source, F_DUPFD_CLOEXEC, errorSlot + 1);
        if (moved[i] < 0) goto failed;
    }
    reportTo = moved[errorSlot];
    for (int i = 0; i <= slotCount; ++i) {
        if (::dup2(moved[i], i) < 0) goto failed;
    }
    reportTo = errorSlot;
    ::fcntl(errorSlot, F_SETFD, FD_CLOEXEC);
    if (!keepProgramOpen) ::fcntl(slotCount - 1, F_SETFD, FD_CLOEXEC);
    ::syscall(SYS_close_range, static_cast<unsigned>(errorSlot + 1), ~0U, 0U);
    if (workingDirectory != nullptr && ::chdir(workingDirectory) != 0) goto failed;
    ::syscall(SYS_execveat, slotCount - 1, "", argv, envp, AT_EMPTY_PATH);
failed:
    report = errno;
    (void)!::write(reportTo, &report, sizeof report);
    ::_exit(127);
}

[[noreturn]] void reportAndExit(int errorPipe, int error) {
    (void)!::write(errorPipe, &error, sizeof error);
    ::_exit(127);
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

// The keeper's state: the command it started and whether the caller has its wait status yet.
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

// The job's keeper: the process forked first, async-signal-safe calls only. It leads the job's
// process group, is the child subreaper of everything the command starts (a descendant that
// leaves the group, or whose parent ends, becomes the keeper's child, never the caller's), reaps
// what ends while the job runs, and passes on the command's wait status. When the caller closes
// the control pipe (the job is over, or its time is) it kills every process left under it, in the
// group or not, reaps them all and exits. It dies with the thread that started it, and the command
// dies with it.
[[noreturn]] void becomeKeeper(pid_t caller, const int* sources, int slotCount, bool keepProgramOpen, int errorPipe,
                               int control, int statusPipe, const char* workingDirectory, char* const* argv,
                               char* const* envp) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != caller) ::_exit(127);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) reportAndExit(errorPipe, errno);
    // The group's SIGTERM at the deadline is for the command; the keeper stays to end the rest.
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignored, nullptr);
    sigset_t childEvents;
    sigemptyset(&childEvents);
    sigaddset(&childEvents, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &childEvents, nullptr);
    int childSignals = ::signalfd(-1, &childEvents, SFD_CLOEXEC | SFD_NONBLOCK);
    if (childSignals < 0) reportAndExit(errorPipe, errno);

    const pid_t keeper = ::getpid();
    Kept kept;
    kept.statusPipe = statusPipe;
    kept.command = ::fork();
    if (kept.command < 0) reportAndExit(errorPipe, errno);
    if (kept.command == 0) {
        becomeCommand(keeper, sources, slotCount, keepProgramOpen, errorPipe, workingDirectory, argv, envp);
    }
    // Nothing of the caller's stays open here: the output pipes must close when the command's side
    // does, and the error pipe when the command has made its exec.
    closeAllBut(control, statusPipe, childSignals);

    for (;;) {
        pollfd watched[2] = {{control, POLLIN, 0}, {childSignals, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (watched[1].revents != 0) {
            signalfd_siginfo drained;
            while (::read(childSignals, &drained, sizeof drained) > 0) {
            }
            kept.reapEnded();
        }
        // The caller never writes: any event is the end of the job.
        if (watched[0].revents != 0) break;
    }

    for (;;) {
        kept.reapEnded();
        const Listed listed = killListedChildren();
        // Without the kernel's list (no /proc) the group is all that can be reached.
        if (listed == Listed::unreadable) {
            ::kill(-keeper, SIGKILL);
            ::_exit(0);
        }
        if (listed == Listed::none) {
            // None listed: either none is left, or one was handed over after the listing.
            int status = 0;
            pid_t ended = ::waitpid(-1, &status, WNOHANG);
            if (ended > 0) kept.note(ended, status);
            if (ended < 0 && errno == ECHILD) break;
            continue;
        }
        int status = 0;
        pid_t ended = ::waitpid(-1, &status, 0);
        if (ended > 0) kept.note(ended, status);
        if (ended < 0 && errno == ECHILD) break;
    }
    ::_exit(0);
}

// Output kept while it is read, which may be a secret the child printed: reserved once at its bound
// (never regrown, so no copy is left behind) and wiped unless handed over.
struct KeptOutput {
    explicit KeptOutput(std::size_t limit) { bytes.reserve(limit); }
    KeptOutput(const KeptOutput&) = delete;
    KeptOutput& operator=(const KeptOutput&) = delete;
    ~KeptOutput() { secureWipe(bytes); }
    SecretBytes handOver() { return SecretBytes(std::move(bytes)); }

    Bytes bytes;
};

// Reads what is there now; false at end of file (or an error, which ends the stream too). The read
// buffer is wiped before it is left.
bool drain(int fd, Bytes& kept, std::size_t limit, bool& exceeded) {
    std::uint8_t buffer[kReadChunkBytes];
    bool open = true;
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            std::size_t room = kept.size() < limit ? limit - kept.size() : 0;
            std::size_t take = std::min(room, static_cast<std::size_t>(count));
            kept.insert(kept.end(), buffer, buffer + take);
            if (take < static_cast<std::size_t>(count)) exceeded = true;
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        open = count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        break;
    }
    secureWipe(buffer, sizeof buffer);
    return open;
}

int millisecondsUntil(Clock::time_point when) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

}  // namespace

OpenedExecutable openExecutable(const std::string& path) {
    // First only named (O_PATH opens nothing: a FIFO or a device is not touched) and examined.
    UniqueFd named = openOrThrow(path.c_str(), O_PATH | O_NOFOLLOW);
    struct stat found {};
    if (::fstat(named.get(), &found) != 0) throwErrno(errno);
    // A final link is refused as O_NOFOLLOW refuses it when opening for reading.
    if (S_ISLNK(found.st_mode)) throwErrno(ELOOP);
    if (!S_ISREG(found.st_mode)) throwErrno(EACCES);
    // Then that very file opened for reading, through the descriptor rather than the path.
    OpenedExecutable opened;
    const std::string reopened = "/proc/self/fd/" + std::to_string(named.get());
    opened.fd = openOrThrow(reopened.c_str(), O_RDONLY);
    if (::fstat(opened.fd.get(), &opened.status) != 0) throwErrno(errno);
    return opened;
}

Bytes readWholeDescriptor(int fd, std::size_t maximumBytes) {
    Bytes content;
    std::uint8_t buffer[kReadChunkBytes];
    off_t offset = 0;
    for (;;) {
        ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throwErrno(errno);
        if (count == 0) return content;
        if (content.size() + static_cast<std::size_t>(count) > maximumBytes) throwErrno(EFBIG);
        content.insert(content.end(), buffer, buffer + count);
        offset += count;
    }
}

void ChildEnvironment::set(const std::string& name, std::string_view value) {
    SecretBytes entry(name.size() + 1 + value.size() + 1);
    std::memcpy(entry.data(), name.data(), name.size());
    entry[name.size()] = '=';
    if (!value.empty()) std::memcpy(entry.data() + name.size() + 1, value.data(), value.size());
    entry[entry.size() - 1] = 0;
    const std::string prefix = name + "=";
    for (auto& existing : entries_) {
        if (existing.size() >= prefix.size() && std::memcmp(existing.data(), prefix.data(), prefix.size()) == 0) {
            existing = std::move(entry);
            return;
        }
    }
    entries_.push_back(std::move(entry));
}

ChildOutcome runChild(const ChildRequest& request) {
    if (request.arguments.empty() || request.passedDescriptors.size() > 32) throwErrno(EINVAL);
    std::vector<char*> argv;
    for (const auto& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (request.environment != nullptr) {
        for (const auto& entry : *request.environment) {
            envp.push_back(reinterpret_cast<char*>(const_cast<std::uint8_t*>(entry.data())));
        }
    }
    envp.push_back(nullptr);

    const bool hasInput = request.input != nullptr;
    Pipe input;
    UniqueFd nullInput;
    if (hasInput) {
        input = makePipe();
    } else {
        nullInput = openOrThrow("/dev/null", O_RDONLY);
    }
    Pipe output = makePipe();
    Pipe errorOutput = makePipe();
    Pipe execReport = makePipe();
    Pipe control = makePipe();
    Pipe commandStatus = makePipe();

    std::vector<int> sources{hasInput ? input.read.get() : nullInput.get(), output.write.get(),
                             errorOutput.write.get()};
    sources.insert(sources.end(), request.passedDescriptors.begin(), request.passedDescriptors.end());
    sources.push_back(request.program);
    const bool keepProgramOpen = isScript(request.program);
    const char* workingDirectory = request.workingDirectory.empty() ? nullptr : request.workingDirectory.c_str();

    const pid_t caller = ::getpid();
    pid_t keeper = ::fork();
    if (keeper < 0) throwErrno(errno);
    if (keeper == 0) {
        becomeKeeper(caller, sources.data(), static_cast<int>(sources.size()), keepProgramOpen, execReport.write.get(),
                     control.read.get(), commandStatus.write.get(), workingDirectory, argv.data(), envp.data());
    }
    // Both sides set the group, so no signal can reach the keeper before it is in its own. The
    // keeper is reaped last: until then its number names only this job's group.
    ::setpgid(keeper, keeper);
    input.read.reset();
    nullInput.reset();
    output.write.reset();
    errorOutput.write.reset();
    execReport.write.reset();
    control.read.reset();
    commandStatus.write.reset();
    // Closing the control pipe tells the keeper to end everything left of the job; then it exits.
    auto endJob = [&] {
        control.write.reset();
        while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
        }
    };

    int launchError = 0;
    for (;;) {
        ssize_t count = ::read(execReport.read.get(), &launchError, sizeof launchError);
        if (count < 0 && errno == EINTR) continue;
        if (count != static_cast<ssize_t>(sizeof launchError)) launchError = 0;
        break;
    }
    if (launchError != 0) {
        endJob();
        throwErrno(launchError);
    }

    if (hasInput) setNonBlocking(input.write.get());
    setNonBlocking(output.read.get());
    setNonBlocking(errorOutput.read.get());

    ChildOutcome outcome;
    KeptOutput keptOutput(request.outputLimit);
    KeptOutput keptErrorOutput(request.errorLimit);
    std::size_t written = 0;
    bool exited = false;
    bool outputOpen = true;
    bool errorOpen = true;
    int waitStatus = 0;
    const auto started = Clock::now();
    // A deadline further ahead than the clock can count is none: checked before it is converted.
    const auto deadline =
        request.deadline >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - started)
            ? Clock::time_point::max()
            : started + request.deadline;
    std::optional<Clock::time_point> killAt;        // after SIGTERM on the deadline
    std::optional<Clock::time_point> lingerUntil;   // after the child's exit, pipes still open
    std::optional<Clock::time_point> abandonAt;     // after the job was ended, pipes still open
    bool timedOut = false;
    if (hasInput && request.input->empty()) input.write.reset();
    auto endRemaining = [&](Clock::time_point now) {
        control.write.reset();
        abandonAt = now + request.terminationGrace;
    };

    while (!exited || outputOpen || errorOpen) {
        auto now = Clock::now();
        if (!exited && !timedOut && now >= deadline) {
            timedOut = true;
            ::kill(-keeper, SIGTERM);
            killAt = now + request.terminationGrace;
        }
        if (killAt && now >= *killAt) {
            killAt.reset();
            endRemaining(now);
        }
        if (lingerUntil && now >= *lingerUntil) {
            outcome.descendantKilled = true;
            lingerUntil.reset();
            endRemaining(now);
        }
        // Something that is not of the job (handed a pipe over a socket) keeps it open: stop waiting.
        if (exited && abandonAt && now >= *abandonAt) break;

        pollfd watched[4];
        int count = 0;
        int inputSlot = -1, outputSlot = -1, errorSlot = -1, exitSlot = -1;
        if (input.write.valid()) {
            inputSlot = count;
            watched[count++] = {input.write.get(), POLLOUT, 0};
        }
        if (outputOpen) {
            outputSlot = count;
            watched[count++] = {output.read.get(), POLLIN, 0};
        }
        if (errorOpen) {
            errorSlot = count;
            watched[count++] = {errorOutput.read.get(), POLLIN, 0};
        }
        if (!exited) {
            exitSlot = count;
            watched[count++] = {commandStatus.read.get(), POLLIN, 0};
        }
        std::optional<Clock::time_point> next;
        auto consider = [&](const std::optional<Clock::time_point>& when) {
            if (when && (!next || *when < *next)) next = when;
        };
        if (!exited && !timedOut) consider(deadline);
        consider(killAt);
        consider(lingerUntil);
        consider(abandonAt);
        int timeout = next ? millisecondsUntil(*next) : -1;
        int ready = ::poll(watched, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            endJob();
            throwErrno(error);
        }
        if (inputSlot >= 0 && watched[inputSlot].revents != 0) {
            const SecretBytes& bytes = *request.input;
            ssize_t sent = ::write(input.write.get(), bytes.data() + written, bytes.size() - written);
            if (sent > 0) written += static_cast<std::size_t>(sent);
            if (sent < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                outcome.inputRefused = true;
                input.write.reset();
            } else if (written == bytes.size()) {
                input.write.reset();
            }
        }
        if (outputSlot >= 0 && watched[outputSlot].revents != 0) {
            outputOpen = drain(output.read.get(), keptOutput.bytes, request.outputLimit, outcome.outputExceeded);
        }
        if (errorSlot >= 0 && watched[errorSlot].revents != 0) {
            errorOpen = drain(errorOutput.read.get(), keptErrorOutput.bytes, request.errorLimit,
                              outcome.errorOutputExceeded);
        }
        if (exitSlot >= 0 && watched[exitSlot].revents != 0) {
            // The keeper writes the command's wait status once; its end without one means it was
            // killed from outside, and the command with it (its parent-death signal).
            ssize_t got = ::read(commandStatus.read.get(), &waitStatus, sizeof waitStatus);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got != static_cast<ssize_t>(sizeof waitStatus)) waitStatus = SIGKILL;
            exited = true;
            if (input.write.valid()) outcome.inputRefused = true;
            input.write.reset();
            if ((outputOpen || errorOpen) && !abandonAt) lingerUntil = Clock::now() + request.lingeringGrace;
        }
    }
    // Nothing of the job outlives the call, in its group or out of it: a descendant without a pipe
    // may still hold the environment it was given.
    endJob();
    outcome.output = keptOutput.handOver();
    outcome.errorOutput = keptErrorOutput.handOver();
    if (timedOut) {
        outcome.ending = ChildOutcome::Ending::timedOut;
    } else if (WIFEXITED(waitStatus)) {
        outcome.ending = ChildOutcome::Ending::exited;
        outcome.exitStatus = WEXITSTATUS(waitStatus);
    } else {
        outcome.ending = ChildOutcome::Ending::signaled;
        outcome.signal = WTERMSIG(waitStatus);
    }
    return outcome;
}

}  // namespace corvane::process
