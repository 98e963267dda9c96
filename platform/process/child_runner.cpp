#include "platform/process/child_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/corvane_error.hpp"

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

// What the forked child does, async-signal-safe calls only: its own process group, default signal
// handling (an ignored SIGPIPE would otherwise survive the exec), the descriptors in their slots
// and nothing else open, then the exec of the checked descriptor. A failure is reported through
// the close-on-exec error pipe, whose end of file tells the parent that the exec happened.
[[noreturn]] void becomeChild(const int* sources, int slotCount, bool keepProgramOpen, int errorPipe,
                              const char* workingDirectory, char* const* argv, char* const* envp) {
    ::setpgid(0, 0);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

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

// Reads what is there now; false at end of file (or an error, which ends the stream too).
bool drain(int fd, Bytes& kept, std::size_t limit, bool& exceeded) {
    std::uint8_t buffer[kReadChunkBytes];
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
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

int millisecondsUntil(Clock::time_point when) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

}  // namespace

OpenedExecutable openExecutable(const std::string& path) {
    OpenedExecutable opened;
    // Without blocking: a FIFO planted under the name neither hangs the open nor passes as a file.
    opened.fd = openOrThrow(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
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

    std::vector<int> sources{hasInput ? input.read.get() : nullInput.get(), output.write.get(),
                             errorOutput.write.get()};
    sources.insert(sources.end(), request.passedDescriptors.begin(), request.passedDescriptors.end());
    sources.push_back(request.program);
    const bool keepProgramOpen = isScript(request.program);
    const char* workingDirectory = request.workingDirectory.empty() ? nullptr : request.workingDirectory.c_str();

    pid_t child = ::fork();
    if (child < 0) throwErrno(errno);
    if (child == 0) {
        becomeChild(sources.data(), static_cast<int>(sources.size()), keepProgramOpen, execReport.write.get(),
                    workingDirectory, argv.data(), envp.data());
    }
    // Both sides set the group, so no signal can reach the child before it is in its own.
    ::setpgid(child, child);
    input.read.reset();
    nullInput.reset();
    output.write.reset();
    errorOutput.write.reset();
    execReport.write.reset();

    int launchError = 0;
    for (;;) {
        ssize_t count = ::read(execReport.read.get(), &launchError, sizeof launchError);
        if (count < 0 && errno == EINTR) continue;
        if (count != static_cast<ssize_t>(sizeof launchError)) launchError = 0;
        break;
    }
    if (launchError != 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        throwErrno(launchError);
    }

    UniqueFd exitWatch(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    if (!exitWatch.valid()) {
        int error = errno;
        ::kill(-child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        throwErrno(error);
    }
    if (hasInput) setNonBlocking(input.write.get());
    setNonBlocking(output.read.get());
    setNonBlocking(errorOutput.read.get());

    ChildOutcome outcome;
    std::size_t written = 0;
    bool exited = false;
    bool outputOpen = true;
    bool errorOpen = true;
    siginfo_t status{};
    const auto started = Clock::now();
    const auto deadline = started + request.deadline;
    std::optional<Clock::time_point> killAt;        // after SIGTERM on the deadline
    std::optional<Clock::time_point> lingerUntil;   // after the child's exit, pipes still open
    std::optional<Clock::time_point> abandonAt;     // after the group was killed, pipes still open
    bool timedOut = false;
    if (hasInput && request.input->empty()) input.write.reset();

    while (!exited || outputOpen || errorOpen) {
        auto now = Clock::now();
        if (!exited && !timedOut && now >= deadline) {
            timedOut = true;
            ::kill(-child, SIGTERM);
            killAt = now + request.terminationGrace;
        }
        if (killAt && now >= *killAt) {
            ::kill(-child, SIGKILL);
            killAt.reset();
            abandonAt = now + request.terminationGrace;
        }
        if (lingerUntil && now >= *lingerUntil) {
            ::kill(-child, SIGKILL);
            outcome.descendantKilled = true;
            lingerUntil.reset();
            abandonAt = now + request.terminationGrace;
        }
        // A descendant that left the group keeps the pipes open out of reach: stop waiting for it.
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
            watched[count++] = {exitWatch.get(), POLLIN, 0};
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
            ::kill(-child, SIGKILL);
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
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
            outputOpen = drain(output.read.get(), outcome.output, request.outputLimit, outcome.outputExceeded);
        }
        if (errorSlot >= 0 && watched[errorSlot].revents != 0) {
            errorOpen = drain(errorOutput.read.get(), outcome.errorOutput, request.errorLimit,
                              outcome.errorOutputExceeded);
        }
        if (exitSlot >= 0 && watched[exitSlot].revents != 0) {
            // Left a zombie (WNOWAIT) until the end: while it is unreaped its number cannot name
            // another process group, so the group kills below reach only its own descendants.
            if (::waitid(P_PID, static_cast<id_t>(child), &status, WEXITED | WNOWAIT) == 0) {
                exited = true;
                if (input.write.valid()) outcome.inputRefused = true;
                input.write.reset();
                if ((outputOpen || errorOpen) && !abandonAt) lingerUntil = Clock::now() + request.lingeringGrace;
            }
        }
    }
    // Nothing of the group outlives the call: a descendant without a pipe may still hold the
    // environment it was given.
    ::kill(-child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        outcome.ending = ChildOutcome::Ending::timedOut;
    } else if (status.si_code == CLD_EXITED) {
        outcome.ending = ChildOutcome::Ending::exited;
        outcome.exitStatus = status.si_status;
    } else {
        outcome.ending = ChildOutcome::Ending::signaled;
        outcome.signal = status.si_status;
    }
    return outcome;
}

}  // namespace corvane::process
