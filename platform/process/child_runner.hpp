#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/executable_memory_file.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::process {

// The one way the programs start a child process. The caller opens the program once, examines
// (and hashes) it through that descriptor, and hands the descriptor over: the file that was
// checked is the file that runs, whatever happens to its path meanwhile. The child gets exactly
// the descriptors named here (0, 1, 2 and the passed ones, everything else closed), runs under a
// deadline, and its output is kept only up to a bound while it is read.
//
// Each call starts a keeper first (child_keeper_main.cpp: a small program carried inside this
// executable, spawned with vfork semantics, so nothing of the calling process's memory is copied),
// which starts the child and is the child subreaper of all it starts: a descendant that leaves the job's process group (setsid, a double fork) or loses its
// parent becomes the keeper's child, reaped there, never the calling process's, so the caller's
// own children and waits are untouched and every orphan is known to belong to this job. When the
// call ends, the keeper kills and reaps every process left under it, in the group or out of it,
// and nothing of the job outlives the call. Where the service placed its jobs in cgroups (job_cgroups.hpp)
// the keeper moves itself into the job's own before the command's process exists, and the job's
// end ends that cgroup whole, whatever left the keeper. The keeper gets SIGKILL when the calling thread ends,
// and the child when the keeper does. The keeper holds nothing of the command's environment: that
// goes down a pipe to the command's own process, which reads it just before its exec; and until
// the keeper has handed that pipe on it is not dumpable (its image is execute-only), so no other
// process of the user opens the pipe through the keeper's /proc entries.
//
// A job starts in two steps, so that a caller about to spend something on it (a one-time grant, a
// secret opened) learns first that it can start at all: startChild() checks the program's format,
// starts the keeper and returns once the command's process exists, waiting for its environment;
// StartedChild::run() hands the environment over and runs the job. What the exec alone can tell
// (a file made busy by a writer meanwhile, ETXTBSY; a script's interpreter gone) is known only
// then. A caller that knows the sizes of the environment before it spends anything checks them
// with checkExecFits.
//
// Thread contract: stateless; every call runs on the caller's thread and blocks it until every
// process of the job is gone (a descendant holding an output pipe is given the lingering grace
// first). No lock is held.

inline constexpr const char* kChildProcessErrorDomain = "NSPOSIXErrorDomain";
// The description of the error thrown where no child can start on this host at all.
using corvane::kMemoryFilesNotExecutable;
// The start of the description of the error thrown when the keeper cannot be started; the
// operating system's reason follows.
inline constexpr const char* kKeeperNotStarted = "the child keeper cannot be started: ";
// The same when the keeper cannot make the command's process (a fork refused under a process
// limit, EAGAIN) or ended before it did.
inline constexpr const char* kCommandNotStarted = "the command's process cannot be made: ";

// An executable opened without following a final link, close-on-exec, with its status.
struct OpenedExecutable {
    UniqueFd fd;
    struct stat status {};
};

// Names `path` without opening it (O_PATH, O_NOFOLLOW), requires a regular file there (a final link
// is ELOOP, anything else EACCES: a FIFO or a device is never opened), then opens that same
// file for reading (close-on-exec) through the first descriptor and reads its status. Throws
// "NSPOSIXErrorDomain" with the errno.
OpenedExecutable openExecutable(const std::string& path);

// Every byte of the open file, read through the descriptor from offset 0, at most `maximumBytes`
// (more throws EFBIG). Throws "NSPOSIXErrorDomain" with the errno.
Bytes readWholeDescriptor(int fd, std::size_t maximumBytes);

// When a hung child is stopped: SIGTERM to its group, and SIGKILL to everything of the job this
// long after.
inline constexpr std::chrono::milliseconds kChildTerminationGrace{2000};
// Once the direct child has exited, a process it left behind that still holds an output pipe open
// is given this long to let go before everything of the job is killed: a shell's background
// job finishing its last write is normal, one holding the pipe for ever is not.
inline constexpr std::chrono::milliseconds kLingeringDescendantGrace{1000};

// Everything but the program, the passed descriptors, the working directory and whether there is
// input is read when the job runs (StartedChild::run), so a caller may fill it in after the start.
struct ChildRequest {
    // The program, as opened by openExecutable; run through execveat(AT_EMPTY_PATH). A script
    // ("#!") keeps its descriptor open across the exec, because that is the only way its
    // interpreter can read the file that was checked; a binary never sees it.
    int program = -1;
    std::vector<std::string> arguments;  // argv, entry 0 included
    // "NAME=value" entries; wiped by the caller (ChildEnvironment does).
    const std::vector<SecretBytes>* environment = nullptr;
    // Empty: the caller's working directory.
    std::string workingDirectory;
    // Standard input: these bytes, then end of file; none: /dev/null.
    const SecretBytes* input = nullptr;
    // Descriptors placed at 3, 4, … in the child, in this order (for example a checked script).
    std::vector<int> passedDescriptors;
    // The command and all it starts can open no listener, from its exec on
    // (listening_confinement.hpp): for a process that holds a secret, which no signal may open to
    // a debugger.
    bool opensNoListener = false;
    std::chrono::milliseconds deadline{0};
    std::chrono::milliseconds terminationGrace = kChildTerminationGrace;
    std::chrono::milliseconds lingeringGrace = kLingeringDescendantGrace;
    // Bytes of standard output and standard error kept (reserved up front, so the storage is never
    // regrown and left behind); the rest is read and dropped.
    std::size_t outputLimit = 0;
    std::size_t errorLimit = 0;
};

struct ChildOutcome {
    enum class Ending { exited, signaled, timedOut };
    Ending ending = Ending::exited;
    int exitStatus = 0;   // exited
    int signal = 0;       // signaled
    // What the child printed may be a secret: wiped when the outcome goes.
    SecretBytes output;   // at most outputLimit bytes
    bool outputExceeded = false;
    SecretBytes errorOutput;  // at most errorLimit bytes
    bool errorOutputExceeded = false;
    // The child ended (or closed its input) before it read all of its input: EPIPE.
    bool inputRefused = false;
    // A descendant held an output pipe beyond the grace after the child exited and was killed.
    bool descendantKilled = false;
};

// The environment of a child, wiped when it leaves scope.
class ChildEnvironment {
public:
    void set(const std::string& name, std::string_view value);
    const std::vector<SecretBytes>& entries() const { return entries_; }

private:
    std::vector<SecretBytes> entries_;
};

// A job whose keeper runs, its command's process waiting for the environment. Dropped without
// run(), the job is called off: the command never starts and nothing of the job is left. Lives on
// the thread that started it (the keeper dies with that thread).
class StartedChild {
public:
    struct Job;

    explicit StartedChild(std::unique_ptr<Job> job);
    StartedChild(StartedChild&&) noexcept;
    StartedChild& operator=(StartedChild&&) = delete;
    ~StartedChild();

    // Sends the request's environment and waits for the job as described above; once only. A
    // command that cannot be started (the fork, the exec) throws "NSPOSIXErrorDomain" with the
    // errno and leaves nothing running.
    ChildOutcome run();

private:
    std::unique_ptr<Job> job_;
};

// Whether an exec of the open program with these arguments, with environment entries of these
// sizes (each "NAME=value" with its NUL), fits the kernel's bounds and the stack under this
// process's stack limit (which the command inherits), a script's interpreter line counted, and the
// keeper's bound on the environment (kMaximumEnvironmentBytes), the stack the program needs after
// the exec left; throws "NSPOSIXErrorDomain" E2BIG when not (saying so where the stack limit alone
// leaves no command room to start). run() checks the real environment the same way.
void checkExecFits(int program, const std::vector<std::string>& arguments,
                   const std::vector<std::size_t>& environmentEntryBytes);

// Starts the job's keeper and, under it, the command's process: the request must outlive the
// returned job. What cannot start here throws "NSPOSIXErrorDomain" with the errno and leaves
// nothing running: a program that is neither an ELF image nor a script (ENOEXEC), arguments past
// the exec's bounds (E2BIG), the keeper's memory file on a host that forbids executing one
// (kMemoryFilesNotExecutable), its spawn or the working directory (kKeeperNotStarted and the
// reason), the command's process (kCommandNotStarted and the reason).
StartedChild startChild(const ChildRequest& request);

// startChild(request).run(). Needs SIGPIPE ignored in the process (prepareProcessAtStart).
ChildOutcome runChild(const ChildRequest& request);

// Whether children can start here at all: makes the keeper's memory file and starts the keeper
// once, which exits at once. Throws as startChild does. For a service's start, to say early why
// its jobs could not run.
void checkChildRunner();

}  // namespace corvane::process
