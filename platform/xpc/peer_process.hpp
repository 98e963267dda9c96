#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/process/pinned_process.hpp"

namespace corvane::xpc {

// The process at the other end of an accepted socket, as the kernel reports it, pinned with a
// pidfd so that later checks can tell whether it is still the same process: a pid alone can be
// reused once the peer exits, and a process keeps its pid and start time across exec, so the
// executable file it ran at accept is pinned too.
class PeerProcess {
public:
    // Reads SO_PEERCRED and pins the process: SO_PEERPIDFD where the kernel has it (bound to the
    // process that connected, with no race), else pidfd_open right after accept. Also reads the
    // start time and the executable's device and inode once. None when the credentials cannot be
    // read or name no process of this namespace (pid 0); a peer that could not be pinned (it
    // exited, or its entry is closed to us) is still described, with no pin, and counts as exited.
    static std::optional<PeerProcess> ofSocket(int socket);

    pid_t pid() const { return pid_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // Nanoseconds since 1970 (boot time read once per run plus /proc/<pid>/stat field 22), read
    // right after accept.
    std::optional<std::int64_t> startTimeNanoseconds() const;
    // The pidfd, or -1 when none could be opened. Owned by this object and its copies.
    int pidfd() const;
    // The process pinned at accept; none when it could not be pinned.
    const std::optional<process::PinnedProcess>& process() const { return process_; }

    // Whether the pinned process has ended (the pidfd turned readable), or was never pinned.
    bool hasExited() const;
    // Whether the pid still names the process pinned at accept: it has not exited, its start time
    // reads the same as then and it still runs the same executable file. Callers bracket their
    // /proc readings with this check.
    bool isStillSameProcess() const;

private:
    pid_t pid_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::optional<process::PinnedProcess> process_;
};

}  // namespace corvane::xpc
