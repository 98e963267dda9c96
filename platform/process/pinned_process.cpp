#include "platform/process/pinned_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "platform/process/process_info.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::process {

struct PinnedProcess::Descriptor {
    UniqueFd fd;
};

namespace {

// Whether the pid names the pinned process running the same executable. While the pidfd shows the
// process alive, its pid can name no other process and its start time cannot change, so only the
// executable (which exec changes) is read, between two looks at the pidfd.
bool stillSame(const ProcessPin& pin, int pidfd) {
    if (pidfdHasExited(pidfd)) return false;
    std::optional<FileIdentity> executable = executableIdentity(pin.pid);
    return executable && *executable == pin.executable && !pidfdHasExited(pidfd);
}

// One reading of the stat of the process a pin names, given only when the pid names that process
// running the same executable: read before stillSame looks at the pidfd, so a process still alive
// then was the one read. Whatever else the reading says (its parent) is the pinned process's own.
std::optional<ProcessStat> statWhileStillSame(const ProcessPin& pin, int pidfd) {
    std::optional<ProcessStat> stat = readProcessStat(pin.pid);
    if (!stat || stat->startTimeNanoseconds != pin.startTimeNanoseconds || !stillSame(pin, pidfd)) return std::nullopt;
    return stat;
}

}  // namespace

UniqueFd openPidfd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool killThroughPidfd(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0; }

bool pidfdHasExited(int pidfd) {
    if (pidfd < 0) return true;
    struct pollfd entry {pidfd, POLLIN, 0};
    return poll(&entry, 1, 0) != 0;
}

std::optional<FileIdentity> executableIdentity(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    struct stat status {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat(link.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<PinnedProcess> PinnedProcess::pin(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    UniqueFd fd = openPidfd(pid);
    if (!fd.valid()) return std::nullopt;
    return adopt(pid, fd.release());
}

std::optional<PinnedProcess> PinnedProcess::adopt(pid_t pid, int pidfd) {
    auto descriptor = std::make_shared<Descriptor>();
    descriptor->fd = UniqueFd(pidfd);
    if (pid <= 0 || !descriptor->fd.valid()) return std::nullopt;
    std::optional<ProcessStat> stat = readProcessStat(pid);
    std::optional<FileIdentity> executable = executableIdentity(pid);
    // Read after pinning: if the pinned process is still alive now, both readings are its own.
    if (!stat || !executable || pidfdHasExited(descriptor->fd.get())) return std::nullopt;
    PinnedProcess pinned;
    pinned.pin_ = ProcessPin{pid, stat->startTimeNanoseconds, *executable};
    pinned.pidfd_ = std::move(descriptor);
    return pinned;
}

std::optional<PinnedProcess> PinnedProcess::repin(const ProcessPin& expected) {
    std::optional<PinnedProcess> pinned = pin(expected.pid);
    if (!pinned || pinned->pin_ != expected) return std::nullopt;
    return pinned;
}

int PinnedProcess::pidfd() const { return pidfd_ ? pidfd_->fd.get() : -1; }

bool PinnedProcess::hasExited() const { return pidfdHasExited(pidfd()); }

bool PinnedProcess::isStillSame() const { return stillSame(pin_, pidfd()); }

std::optional<PinnedProcess> PinnedProcess::parent() const {
    std::optional<ProcessStat> stat = readProcessStat(pin_.pid);
    if (!stat || stat->parent <= 0 || stat->startTimeNanoseconds != pin_.startTimeNanoseconds) return std::nullopt;
    std::optional<PinnedProcess> parent = pin(stat->parent);
    if (!parent) return std::nullopt;
    // One reading after the pin shows both that this is still the pinned process and that its
    // parent is still the one pinned.
    std::optional<ProcessStat> again = statWhileStillSame(pin_, pidfd());
    if (!again || again->parent != stat->parent) return std::nullopt;
    return parent;
}

}  // namespace corvane::process
