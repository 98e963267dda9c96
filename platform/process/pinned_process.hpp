#pragma once

// A process pinned with a pidfd, so that what is read about it through its pid can be shown to be
// its own: the pid of an ended process can name another one at any time, and a process keeps its
// pid and start time across exec, so "the same process" here is the same pidfd target, start time
// and executable file (device and inode).
//
// Thread contract: an immutable value; copies share the one pidfd, which closes with the last
// copy. Every method may be called from any thread.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/unique_fd.hpp"

namespace corvane::process {

// A pidfd for the process `pid` names now (pidfd_open), or an invalid descriptor with errno set.
// While it is open, signals sent through it reach that process only, whatever takes its pid later.
UniqueFd openPidfd(pid_t pid);

// Sends SIGKILL to the process a pidfd names (pidfd_send_signal): true when the signal was sent.
bool killThroughPidfd(int pidfd);

// Whether the process a pidfd names has ended (the pidfd turned readable; a zombie has ended), or
// the pidfd is none or cannot be polled.
bool pidfdHasExited(int pidfd);

// A file by device and inode.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The file a process runs: stat on /proc/<pid>/exe follows the link to the very file mapped,
// whatever its path names now (a renamed or deleted file included). None when the process is gone
// or its entry is closed to this process.
std::optional<FileIdentity> executableIdentity(pid_t pid);

// What identifies a process pinned earlier, as a plain value that can be kept and handed on
// without a descriptor; PinnedProcess::repin turns it back into a pinned process.
struct ProcessPin {
    pid_t pid = 0;
    std::int64_t startTimeNanoseconds = 0;
    FileIdentity executable{};
    bool operator==(const ProcessPin&) const = default;
};

class PinnedProcess {
public:
    // Pins whatever process `pid` names now. None when it cannot be pinned or read.
    static std::optional<PinnedProcess> pin(pid_t pid);
    // Pins through a pidfd already bound to the process (SO_PEERPIDFD, or pidfd_open right after
    // accept); start time and executable are read after it and count only if it is still alive.
    static std::optional<PinnedProcess> adopt(pid_t pid, int pidfd);
    // Pins the process a pin describes: none unless `pid` still names a live process with that
    // start time and executable.
    static std::optional<PinnedProcess> repin(const ProcessPin& pin);

    pid_t pid() const { return pin_.pid; }
    std::int64_t startTimeNanoseconds() const { return pin_.startTimeNanoseconds; }
    const FileIdentity& executable() const { return pin_.executable; }
    const ProcessPin& pinValue() const { return pin_; }
    int pidfd() const;

    // Whether the pinned process has ended (its pidfd turned readable; a zombie has ended).
    bool hasExited() const;
    // Whether the pid still names the pinned process running the same executable: alive, the
    // same start time and the same executable file. Callers bracket their /proc readings with it.
    bool isStillSame() const;
    // The parent, pinned: its pid is read from this process's stat, pinned, and counts only if
    // this process is still the same and still has that parent afterwards (a parent that ended
    // would have handed this process on, so the pidfd names the real parent). None for a process
    // without a parent of its namespace (pid 0) or when any reading fails.
    std::optional<PinnedProcess> parent() const;

private:
    struct Descriptor;
    ProcessPin pin_;
    std::shared_ptr<Descriptor> pidfd_;
};

}  // namespace corvane::process
