#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace corvane::xpc {

// The process at the other end of an accepted socket, as the kernel reports it, pinned with a
// pidfd so that later checks can tell whether it is still the same process: a pid alone can be
// reused once the peer exits.
class PeerProcess {
public:
    // Reads SO_PEERCRED and pins the process: SO_PEERPIDFD where the kernel has it (bound to the
    // process that connected, with no race), else pidfd_open right after accept. Also reads the
    // start time once. None when the credentials cannot be read or name no process of this
    // namespace (pid 0); a peer that exited before it could be pinned is still described, with no
    // pidfd and no start time, and counts as exited.
    static std::optional<PeerProcess> ofSocket(int socket);

    pid_t pid() const { return pid_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // Nanoseconds since 1970 (boot time read once per run plus /proc/<pid>/stat field 22), read
    // right after accept.
    std::optional<std::int64_t> startTimeNanoseconds() const { return startTime_; }
    // The pidfd, or -1 when none could be opened. Owned by this object and its copies.
    int pidfd() const;

    // Whether the pinned process has ended (the pidfd turned readable), or was never pinned.
    bool hasExited() const;
    // Whether the pid still names the process pinned at accept: it has not exited and its start
    // time reads the same as then. Callers bracket their /proc readings with this check.
    bool isStillSameProcess() const;

private:
    struct PinnedDescriptor;
    pid_t pid_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::optional<std::int64_t> startTime_;
    std::shared_ptr<PinnedDescriptor> pidfd_;
};

}  // namespace corvane::xpc
