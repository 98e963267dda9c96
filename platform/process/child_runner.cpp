#include "platform/process/child_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/corvane_error.hpp"
#include "platform/executable_memory_file.hpp"
#include "platform/files/regular_file.hpp"
#include "platform/process/child_keeper_image.hpp"
#include "platform/process/child_keeper_protocol.hpp"
#include "platform/process/job_cgroups.hpp"
#include "platform/process/job_orphans.hpp"

namespace corvane::process {

namespace {

using Clock = std::chrono::steady_clock;

// One pipe read is at most this much; the bound on what is kept is the caller's.
constexpr std::size_t kReadChunkBytes = 65536;

[[noreturn]] void throwErrno(int error) {
    throw CorvaneError(kChildProcessErrorDomain, error, std::strerror(error));
}

CorvaneError keeperNotStarted(int error, const char* reason) {
    return CorvaneError(kChildProcessErrorDomain, error, std::string(kKeeperNotStarted) + reason);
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

bool isElfImage(int fd) {
    unsigned char magic[4] = {};
    return ::pread(fd, magic, sizeof magic, 0) == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' &&
           magic[3] == 'F';
}

// What the kernel executes: an ELF image or a script ("#!"). Anything else fails its exec with
// ENOEXEC (a handler registered for another format is not counted on: a service's host has none).
bool isExecutableFormat(int fd) { return isScript(fd) || isElfImage(fd); }

// The kernel's bounds on one exec (fs/exec.c): a single argument or environment string, its NUL
// included, of at most 32 pages; all strings (the program's name as the kernel gives it, the
// environment, the arguments) and one pointer for each within a quarter of the stack limit, never
// more than three quarters of the 8 MiB default stack and never less than 128 KiB.
constexpr std::size_t kExecLongestString = 32 * 4096;
constexpr std::size_t kExecLeastRoom = 128 * 1024;
constexpr std::size_t kExecMostRoom = 8 * 1024 * 1024 / 4 * 3;
// The strings lie on the new program's stack, which the stack limit bounds whatever the count above
// lets through: under a small limit 128 KiB of strings pass that count, then do not fit (E2BIG) or
// leave no stack for the tables the kernel puts below them and the program's own start (SIGSEGV,
// past the exec's point of no return). The kernel gives a new stack this much room beyond its
// strings (fs/exec.c, setup_arg_pages): the strings take no more of the stack than leaves the
// program that room or, of a stack too small for it, a quarter of it, the share the kernel means
// them to have.
constexpr std::size_t kExecProgramStackRoom = 128 * 1024;
// What a program needs of its stack beyond its strings in any case: the kernel's tables below the
// strings (the pointers, the auxiliary vector, its random bytes), the random offset of the stack's
// top and the dynamic loader's first frames. /bin/true alone, with a few hundred bytes of strings,
// dies of SIGSEGV after the exec under a 12 KiB limit in about half the runs on Debian 12; this is
// twice what it needs under 16 KiB, where it never does. A stack limit no larger leaves no command
// room to start, whatever its strings.
constexpr std::size_t kExecProgramLeastStack = 32 * 1024;
// The name the kernel copies for an exec through a descriptor ("/dev/fd/N"), at its longest.
constexpr std::size_t kExecDescriptorNameBytes = sizeof("/dev/fd/2147483647");
// What the kernel reads of a script to find its interpreter line (BINPRM_BUF_SIZE); the path and
// the argument it takes from the line lie within it.
constexpr std::size_t kScriptHeadBytes = 256;
// The strings a script's interpreter line adds beyond the arguments: the interpreter's path and its
// argument.
constexpr std::size_t kScriptExtraStrings = 2;

std::size_t execRoom() {
    struct rlimit stack {};
    if (::getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY) return kExecMostRoom;
    const auto limit = static_cast<std::size_t>(stack.rlim_cur);
    if (limit <= kExecProgramLeastStack) {
        throw CorvaneError(kChildProcessErrorDomain, E2BIG,
                           "the stack limit (" + std::to_string(limit) + " bytes) leaves a command no room to start: it needs more than " +
                               std::to_string(kExecProgramLeastStack) + " bytes");
    }
    const std::size_t counted = std::clamp(limit / 4, kExecLeastRoom, kExecMostRoom);
    const std::size_t onTheStack =
        std::max(std::min(limit / 4, limit - kExecProgramLeastStack), limit - std::min(limit, kExecProgramStackRoom));
    return std::min(counted, onTheStack);
}

// What a script's interpreter line adds to the exec's strings: the kernel puts the script's name
// ("/dev/fd/N") in the place of the first argument, and the interpreter's path and its argument,
// each with its NUL, before it (fs/binfmt_script.c). Counted as the whole line after "#!" (no more
// than the kernel reads of it) and two NULs: never less than the kernel copies. 0 for an ELF image.
std::size_t interpreterLineBytes(int program) {
    char head[kScriptHeadBytes] = {};
    const ssize_t got = ::pread(program, head, sizeof head, 0);
    if (got < 2 || head[0] != '#' || head[1] != '!') return 0;
    const std::string_view read(head, static_cast<std::size_t>(got));
    // A line without its end within what the kernel reads is taken up to the last byte but one.
    const std::size_t end = std::min({read.find('\n'), read.size(), sizeof head - 1});
    return kExecDescriptorNameBytes + (end - 2) + 2;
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

// Execute permission alone: a process started from a file its user may not read is not dumpable
// from its exec on (its /proc entries closed to the user's other processes), so the environment
// pipe the keeper holds until it has forked the command is never open to another process through
// /proc/<keeper>/fd; the keeper makes itself dumpable again once it has closed it.
constexpr mode_t kKeeperImageMode = S_IXUSR;

// The keeper program carried in this executable, in a sealed memory file made once per process:
// what runs as the keeper is what this executable's own signature and digest cover, and nothing can
// change it afterwards (no writes, no resizing, no unsealing). Executed through /proc/self/fd, it
// needs no file beside the program.
int makeKeeperImage() {
    constexpr unsigned kSealed = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    // A host that forbids executable memory files (vm.memfd_noexec 2) refuses here: no keeper, so no
    // child, can start.
    UniqueFd image = newExecutableMemoryFile("corvane-child-keeper");
    std::size_t written = 0;
    while (written < kChildKeeperImageSize) {
        ssize_t count = ::write(image.get(), kChildKeeperImage + written, kChildKeeperImageSize - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throwErrno(count < 0 ? errno : EIO);
        written += static_cast<std::size_t>(count);
    }
    if (::fchmod(image.get(), kKeeperImageMode) != 0) throwErrno(errno);
    if (::fcntl(image.get(), F_ADD_SEALS, kSealed) != 0) throwErrno(errno);
    return image.release();
}

// Made on first use; a failure is thrown to that caller and tried again by the next.
int keeperImage() {
    static const int image = makeKeeperImage();
    return image;
}

// The pipes of one job; the child's ends are closed in the caller once the keeper has them.
struct JobPipes {
    explicit JobPipes(bool hasInput) {
        if (hasInput) {
            input = makePipe();
        } else {
            input.read = openOrThrow("/dev/null", O_RDONLY);
        }
        output = makePipe();
        errorOutput = makePipe();
        launchReport = makePipe();
        control = makePipe();
        commandStatus = makePipe();
        environment = makePipe();
    }
    void closeChildEnds() {
        input.read.reset();
        output.write.reset();
        errorOutput.write.reset();
        launchReport.write.reset();
        control.read.reset();
        commandStatus.write.reset();
        environment.read.reset();
    }

    Pipe input;  // without input, its read end is /dev/null and there is no write end
    Pipe output;
    Pipe errorOutput;
    Pipe launchReport;
    Pipe control;
    Pipe commandStatus;
    Pipe environment;
};

// The keeper's descriptors in their slots (child_keeper_protocol.hpp). Each is first copied above
// every slot in the caller, so that placing one in the new process never overwrites another.
class KeeperDescriptors {
public:
    KeeperDescriptors(const ChildRequest& request, const JobPipes& pipes, const job_cgroups::JobCgroup* cgroup) {
        std::vector<int> sources{pipes.input.read.get(), pipes.output.write.get(), pipes.errorOutput.write.get()};
        sources.insert(sources.end(), request.passedDescriptors.begin(), request.passedDescriptors.end());
        sources.push_back(request.program);
        slots_ = static_cast<int>(sources.size());
        for (int source : {pipes.launchReport.write.get(), pipes.control.read.get(), pipes.commandStatus.write.get(),
                           pipes.environment.read.get(), keeperImage()}) {
            sources.push_back(source);
        }
        if (cgroup != nullptr) sources.push_back(cgroup->directory());
        const int above = static_cast<int>(sources.size());
        for (int source : sources) {
            UniqueFd copy(::fcntl(source, F_DUPFD_CLOEXEC, above));
            if (!copy.valid()) throwErrno(errno);
            copies_.push_back(std::move(copy));
        }
        if (::posix_spawn_file_actions_init(&actions_) != 0) throwErrno(ENOMEM);
    }
    ~KeeperDescriptors() { ::posix_spawn_file_actions_destroy(&actions_); }
    KeeperDescriptors(const KeeperDescriptors&) = delete;
    KeeperDescriptors& operator=(const KeeperDescriptors&) = delete;

    int slots() const { return slots_; }
    // The placing, then the working directory, then nothing else open.
    const posix_spawn_file_actions_t* actions(const std::string& workingDirectory) {
        int failed = 0;
        for (std::size_t slot = 0; slot < copies_.size() && failed == 0; ++slot) {
            failed = ::posix_spawn_file_actions_adddup2(&actions_, copies_[slot].get(), static_cast<int>(slot));
        }
        if (failed == 0 && !workingDirectory.empty()) {
            failed = ::posix_spawn_file_actions_addchdir_np(&actions_, workingDirectory.c_str());
        }
        if (failed == 0) failed = ::posix_spawn_file_actions_addclosefrom_np(&actions_, static_cast<int>(copies_.size()));
        if (failed != 0) throwErrno(failed);
        return &actions_;
    }

private:
    int slots_ = 0;
    std::vector<UniqueFd> copies_;
    posix_spawn_file_actions_t actions_{};
};

// The keeper's start: its own process group, every signal at its default and none blocked.
class KeeperAttributes {
public:
    KeeperAttributes() {
        if (::posix_spawnattr_init(&attributes_) != 0) throwErrno(ENOMEM);
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        int failed = ::posix_spawnattr_setflags(&attributes_,
                                                POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        if (failed == 0) failed = ::posix_spawnattr_setpgroup(&attributes_, 0);
        if (failed == 0) failed = ::posix_spawnattr_setsigdefault(&attributes_, &all);
        if (failed == 0) failed = ::posix_spawnattr_setsigmask(&attributes_, &none);
        if (failed != 0) {
            ::posix_spawnattr_destroy(&attributes_);
            throwErrno(failed);
        }
    }
    ~KeeperAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    KeeperAttributes(const KeeperAttributes&) = delete;
    KeeperAttributes& operator=(const KeeperAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
};

// Starts the keeper with vfork semantics (nothing of this process's memory is copied) in the
// working directory, with the command's arguments and an empty environment (the command's goes
// through the environment pipe). The keeper's process group is set before its exec, so no signal to
// the group can miss it. Throws the errno of a step that failed (the working directory among them),
// with nothing left running.
pid_t startKeeper(const ChildRequest& request, const JobPipes& pipes, const job_cgroups::JobCgroup* cgroup) {
    KeeperDescriptors descriptors(request, pipes, cgroup);
    KeeperAttributes attributes;
    std::vector<std::string> keeperArguments{"corvane-child-keeper", std::to_string(::getpid()),
                                             std::to_string(descriptors.slots()),
                                             isScript(request.program) ? keeper::kKeeperScript : keeper::kKeeperBinary,
                                             request.opensNoListener ? keeper::kKeeperNoListener : keeper::kKeeperListening,
                                             cgroup != nullptr ? keeper::kKeeperInCgroup : keeper::kKeeperNoCgroup};
    keeperArguments.insert(keeperArguments.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    for (auto& argument : keeperArguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    char* noEnvironment[] = {nullptr};
    const std::string image = "/proc/self/fd/" + std::to_string(keeper::imageSlot(descriptors.slots()));
    pid_t spawned = -1;
    job_orphans::KeeperSpawn spawn;
    const int failed = ::posix_spawn(&spawned, image.c_str(), descriptors.actions(request.workingDirectory),
                                     attributes.get(), argv.data(), noEnvironment);
    if (failed != 0) throw keeperNotStarted(failed, std::strerror(failed));
    spawn.started(spawned);
    return spawned;
}

// Writes every byte, waiting for the reader; false when the reader is gone (EPIPE: the keeper or
// the command's process ended first, and the launch report says why).
bool writeFully(int fd, const void* bytes, std::size_t size) {
    const auto* from = static_cast<const std::uint8_t*>(bytes);
    while (size > 0) {
        const ssize_t count = ::write(fd, from, size);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        from += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

// The command's environment down its pipe (child_keeper_protocol.hpp): the block's length, then each
// entry as it is, with no copy of the block made here. The pipe is closed after it either way.
void sendEnvironment(UniqueFd& pipe, const std::vector<SecretBytes>* environment) {
    std::uint64_t size = 0;
    if (environment != nullptr) {
        for (const auto& entry : *environment) size += entry.size();
    }
    bool open = writeFully(pipe.get(), &size, sizeof size);
    if (environment != nullptr) {
        for (auto entry = environment->begin(); open && entry != environment->end(); ++entry) {
            open = writeFully(pipe.get(), entry->data(), entry->size());
        }
    }
    pipe.reset();
}

// One value of the launch report: its size, 0 at end of file.
ssize_t readReport(int report, int& value) {
    for (;;) {
        const ssize_t count = ::read(report, &value, sizeof value);
        if (count < 0 && errno == EINTR) continue;
        return count;
    }
}

// The command's launch as the keeper reports it: 0 once the exec happened (end of file), else the
// errno of the step that failed.
int launchError(int report) {
    int error = 0;
    return readReport(report, error) == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// Closing the control pipe tells the keeper to end everything left of the job; then it exits and is
// reaped. Until then its number names only this job's group.
void endJob(UniqueFd& control, pid_t keeper, std::optional<job_cgroups::JobCgroup>& cgroup) {
    control.reset();
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Whatever of the job its keeper did not end (the keeper killed by its own command) is still in
    // the job's cgroup, and ends with it at once.
    if (cgroup) cgroup->end();
    // A keeper its own command killed left what it held to this process, when it is their subreaper:
    // reaped here, or killed where the job had no cgroup.
    job_orphans::keeperReaped(keeper);
}

// One job from its launch to its end, on the caller's thread: input written while output is read,
// the deadline, the graces, and the command's wait status from the keeper.
class RunningJob {
public:
    RunningJob(const ChildRequest& request, JobPipes& pipes, pid_t keeper, std::optional<job_cgroups::JobCgroup>& cgroup)
        : request_(request), pipes_(pipes), keeper_(keeper), cgroup_(cgroup), keptOutput_(request.outputLimit),
          keptErrorOutput_(request.errorLimit) {
        const auto started = Clock::now();
        // A deadline further ahead than the clock can count is none: checked before it is converted.
        deadline_ = request.deadline >=
                            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - started)
                        ? Clock::time_point::max()
                        : started + request.deadline;
        if (request.input != nullptr) setNonBlocking(pipes.input.write.get());
        setNonBlocking(pipes.output.read.get());
        setNonBlocking(pipes.errorOutput.read.get());
        if (request.input != nullptr && request.input->empty()) pipes.input.write.reset();
    }

    // Until the command has exited and both output pipes are closed, or abandoned.
    void run() {
        while (!exited_ || outputOpen_ || errorOpen_) {
            if (!advanceTimers(Clock::now())) break;
            waitForEvents();
        }
    }

    // Nothing of the job outlives the call, in its group or out of it: a descendant without a pipe
    // may still hold the environment it was given.
    ChildOutcome finish() {
        endJob(pipes_.control.write, keeper_, cgroup_);
        outcome_.output = keptOutput_.handOver();
        outcome_.errorOutput = keptErrorOutput_.handOver();
        if (timedOut_) {
            outcome_.ending = ChildOutcome::Ending::timedOut;
        } else if (WIFEXITED(waitStatus_)) {
            outcome_.ending = ChildOutcome::Ending::exited;
            outcome_.exitStatus = WEXITSTATUS(waitStatus_);
        } else {
            outcome_.ending = ChildOutcome::Ending::signaled;
            outcome_.signal = WTERMSIG(waitStatus_);
        }
        return std::move(outcome_);
    }

private:
    // SIGTERM to the group at the deadline; after the termination grace, or once a descendant has
    // held an output pipe beyond the lingering grace, the keeper ends everything. False when what
    // still holds a pipe is not of the job (handed a pipe over a socket): the caller stops waiting.
    bool advanceTimers(Clock::time_point now) {
        if (!exited_ && !timedOut_ && now >= deadline_) {
            timedOut_ = true;
            ::kill(-keeper_, SIGTERM);
            killAt_ = now + request_.terminationGrace;
        }
        if (killAt_ && now >= *killAt_) {
            killAt_.reset();
            endRemaining(now);
        }
        if (lingerUntil_ && now >= *lingerUntil_) {
            outcome_.descendantKilled = true;
            lingerUntil_.reset();
            endRemaining(now);
        }
        return !(exited_ && abandonAt_ && now >= *abandonAt_);
    }

    void endRemaining(Clock::time_point now) {
        pipes_.control.write.reset();
        abandonAt_ = now + request_.terminationGrace;
    }

    // Milliseconds until the next timer, or -1 without one.
    int nextTimeout() const {
        std::optional<Clock::time_point> next;
        auto consider = [&](const std::optional<Clock::time_point>& when) {
            if (when && (!next || *when < *next)) next = when;
        };
        if (!exited_ && !timedOut_) consider(deadline_);
        consider(killAt_);
        consider(lingerUntil_);
        consider(abandonAt_);
        return next ? millisecondsUntil(*next) : -1;
    }

    void waitForEvents() {
        pollfd watched[4];
        int count = 0;
        int inputSlot = -1, outputSlot = -1, errorSlot = -1, exitSlot = -1;
        auto watch = [&](int& slot, int fd, short events) {
            slot = count;
            watched[count++] = {fd, events, 0};
        };
        if (pipes_.input.write.valid()) watch(inputSlot, pipes_.input.write.get(), POLLOUT);
        if (outputOpen_) watch(outputSlot, pipes_.output.read.get(), POLLIN);
        if (errorOpen_) watch(errorSlot, pipes_.errorOutput.read.get(), POLLIN);
        if (!exited_) watch(exitSlot, pipes_.commandStatus.read.get(), POLLIN);
        if (::poll(watched, count, nextTimeout()) < 0) {
            if (errno == EINTR) return;
            throwErrno(errno);
        }
        auto ready = [&](int slot) { return slot >= 0 && watched[slot].revents != 0; };
        if (ready(inputSlot)) feedInput();
        if (ready(outputSlot)) {
            outputOpen_ = drain(pipes_.output.read.get(), keptOutput_.bytes, request_.outputLimit,
                                outcome_.outputExceeded);
        }
        if (ready(errorSlot)) {
            errorOpen_ = drain(pipes_.errorOutput.read.get(), keptErrorOutput_.bytes, request_.errorLimit,
                               outcome_.errorOutputExceeded);
        }
        if (ready(exitSlot)) readStatus();
    }

    void feedInput() {
        const SecretBytes& bytes = *request_.input;
        ssize_t sent = ::write(pipes_.input.write.get(), bytes.data() + written_, bytes.size() - written_);
        if (sent > 0) written_ += static_cast<std::size_t>(sent);
        if (sent < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            outcome_.inputRefused = true;
            pipes_.input.write.reset();
        } else if (written_ == bytes.size()) {
            pipes_.input.write.reset();
        }
    }

    // The keeper writes the command's wait status once; its end without one means it was killed
    // from outside, and the command with it (its parent-death signal).
    void readStatus() {
        ssize_t got = ::read(pipes_.commandStatus.read.get(), &waitStatus_, sizeof waitStatus_);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (got != static_cast<ssize_t>(sizeof waitStatus_)) waitStatus_ = SIGKILL;
        exited_ = true;
        if (pipes_.input.write.valid()) outcome_.inputRefused = true;
        pipes_.input.write.reset();
        if ((outputOpen_ || errorOpen_) && !abandonAt_) lingerUntil_ = Clock::now() + request_.lingeringGrace;
    }

    const ChildRequest& request_;
    JobPipes& pipes_;
    const pid_t keeper_;
    std::optional<job_cgroups::JobCgroup>& cgroup_;
    ChildOutcome outcome_;
    KeptOutput keptOutput_;
    KeptOutput keptErrorOutput_;
    std::size_t written_ = 0;
    bool exited_ = false;
    bool outputOpen_ = true;
    bool errorOpen_ = true;
    int waitStatus_ = 0;
    bool timedOut_ = false;
    Clock::time_point deadline_;
    std::optional<Clock::time_point> killAt_;       // after SIGTERM on the deadline
    std::optional<Clock::time_point> lingerUntil_;  // after the command's exit, pipes still open
    std::optional<Clock::time_point> abandonAt_;    // after the job was ended, pipes still open
};

}  // namespace

OpenedExecutable openExecutable(const std::string& path) {
    // Named and examined before anything is opened, as every reader of a file of ours: a FIFO or a
    // device is never opened, a final link is ELOOP, anything else but a regular file EACCES.
    files::FileNotOpened why;
    std::optional<files::OpenedRegularFile> file = files::openRegularFile(AT_FDCWD, path, files::FinalLink::refused, &why);
    if (!file) throwErrno(why.notRegular() ? EACCES : why.error);
    return OpenedExecutable{std::move(file->fd), file->status};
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

// A started job: its pipes and its keeper, which waits with the command's process for the
// environment.
struct StartedChild::Job {
    Job(const ChildRequest& started, bool hasInput) : request(started), pipes(hasInput) {}

    const ChildRequest& request;
    JobPipes pipes;
    // Where the service places its jobs in cgroups (job_cgroups.hpp), this job's.
    std::optional<job_cgroups::JobCgroup> cgroup;
    pid_t keeper = -1;
};

StartedChild::StartedChild(std::unique_ptr<Job> job) : job_(std::move(job)) {}

StartedChild::StartedChild(StartedChild&&) noexcept = default;

StartedChild::~StartedChild() {
    // Called off: the environment pipe ends before any block, so the command's process ends
    // without its exec, and the keeper ends with the control pipe.
    if (job_) endJob(job_->pipes.control.write, job_->keeper, job_->cgroup);
}

void checkExecFits(int program, const std::vector<std::string>& arguments,
                   const std::vector<std::size_t>& environmentEntryBytes) {
    std::size_t strings = kExecDescriptorNameBytes;
    auto count = [&](std::size_t bytes) {
        if (bytes > kExecLongestString) throwErrno(E2BIG);
        strings += bytes;
    };
    std::size_t environment = 0;
    for (std::size_t bytes : environmentEntryBytes) {
        count(bytes);
        environment += bytes;
    }
    for (const auto& argument : arguments) count(argument.size() + 1);
    // A script's interpreter line goes in beside the arguments once the first is taken out (its
    // strings lie within one short line, far below the longest string).
    std::size_t scriptStrings = 0;
    if (const std::size_t line = interpreterLineBytes(program); line > 0) {
        scriptStrings = kScriptExtraStrings;
        const std::size_t first = arguments.empty() ? 0 : arguments.front().size() + 1;
        strings = std::max(strings, strings - first + line);
    }
    // The stack's top pointer, and one for each string and the two terminating null pointers.
    const std::size_t pointers =
        (arguments.size() + scriptStrings + environmentEntryBytes.size() + 3) * sizeof(void*);
    if (strings + pointers > execRoom() || environment > keeper::kMaximumEnvironmentBytes) throwErrno(E2BIG);
}

StartedChild startChild(const ChildRequest& request) {
    if (request.arguments.empty() || request.passedDescriptors.size() > static_cast<std::size_t>(keeper::kMaximumPassedDescriptors)) {
        throwErrno(EINVAL);
    }
    if (!isExecutableFormat(request.program)) throwErrno(ENOEXEC);
    checkExecFits(request.program, request.arguments, {});
    auto job = std::make_unique<StartedChild::Job>(request, request.input != nullptr);
    job->cgroup = job_cgroups::JobCgroup::make();
    job->keeper = startKeeper(request, job->pipes, job->cgroup ? &*job->cgroup : nullptr);
    job->pipes.closeChildEnds();
    // The keeper reports once the command's process exists; until then nothing of the job's may be
    // spent. Without the report (a fork refused, the keeper gone) the job is ended here.
    int started = 0;
    const ssize_t got = readReport(job->pipes.launchReport.read.get(), started);
    if (got != static_cast<ssize_t>(sizeof started) || started != keeper::kCommandProcessStarted) {
        endJob(job->pipes.control.write, job->keeper, job->cgroup);
        const int error = got == static_cast<ssize_t>(sizeof started) && started > 0 ? started : ECHILD;
        throw CorvaneError(kChildProcessErrorDomain, error, std::string(kCommandNotStarted) + std::strerror(error));
    }
    return StartedChild(std::move(job));
}

ChildOutcome StartedChild::run() {
    if (!job_) throwErrno(EINVAL);
    const std::unique_ptr<Job> job = std::move(job_);
    try {
        std::vector<std::size_t> entries;
        if (job->request.environment != nullptr) {
            for (const auto& entry : *job->request.environment) entries.push_back(entry.size());
        }
        checkExecFits(job->request.program, job->request.arguments, entries);
        sendEnvironment(job->pipes.environment.write, job->request.environment);
        if (const int error = launchError(job->pipes.launchReport.read.get()); error != 0) throwErrno(error);
        RunningJob running(job->request, job->pipes, job->keeper, job->cgroup);
        running.run();
        return running.finish();
    } catch (...) {
        endJob(job->pipes.control.write, job->keeper, job->cgroup);
        throw;
    }
}

void checkChildRunner() {
    // The probe gets its image as its only descriptor beyond the standard streams.
    constexpr int kProbeImageSlot = STDERR_FILENO + 1;
    const int keeperFile = keeperImage();
    const std::string image = "/proc/self/fd/" + std::to_string(kProbeImageSlot);
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) throwErrno(ENOMEM);
    int failed = ::posix_spawn_file_actions_adddup2(&actions, keeperFile, kProbeImageSlot);
    if (failed == 0) failed = ::posix_spawn_file_actions_addclosefrom_np(&actions, kProbeImageSlot + 1);
    std::string name = "corvane-child-keeper";
    std::string probe = keeper::kKeeperProbe;
    char* argv[] = {name.data(), probe.data(), nullptr};
    char* noEnvironment[] = {nullptr};
    pid_t spawned = -1;
    job_orphans::KeeperSpawn spawn;
    if (failed == 0) failed = ::posix_spawn(&spawned, image.c_str(), &actions, nullptr, argv, noEnvironment);
    ::posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw keeperNotStarted(failed, std::strerror(failed));
    spawn.started(spawned);
    int status = 0;
    while (::waitpid(spawned, &status, 0) < 0 && errno == EINTR) {
    }
    job_orphans::keeperReaped(spawned);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw keeperNotStarted(ECHILD, "it did not run");
    }
}

ChildOutcome runChild(const ChildRequest& request) { return startChild(request).run(); }

}  // namespace corvane::process
