#include "platform/xpc/peer_process.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/process/process_info.hpp"
#include "platform/unique_fd.hpp"

// Debian 12's headers predate the option; this is its number on every architecture that uses the
// generic socket option numbers (x86-64 and ARM among them).
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace corvane::xpc {

struct PeerProcess::PinnedDescriptor {
    UniqueFd fd;
};

namespace {

int pidfdOfSocket(int socket, pid_t pid) {
    int fd = -1;
    socklen_t length = sizeof fd;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &fd, &length) == 0 && length == sizeof fd && fd >= 0) return fd;
    // Older kernels: pin by pid straight after accept; the start time read next is the check
    // that still holds if the pid was reused in between.
    long opened = syscall(SYS_pidfd_open, pid, 0);
    return opened >= 0 ? static_cast<int>(opened) : -1;
}

}  // namespace

std::optional<PeerProcess> PeerProcess::ofSocket(int socket) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials ||
        credentials.pid <= 0) {
        return std::nullopt;
    }
    PeerProcess peer;
    peer.pid_ = credentials.pid;
    peer.uid_ = credentials.uid;
    peer.gid_ = credentials.gid;
    peer.pidfd_ = std::make_shared<PinnedDescriptor>();
    peer.pidfd_->fd = UniqueFd(pidfdOfSocket(socket, credentials.pid));
    if (peer.pidfd_->fd.valid()) {
        std::optional<process::ProcessStat> stat = process::readProcessStat(peer.pid_);
        // Read after pinning: if the pinned process is still alive now, this reading is its own.
        if (stat && !peer.hasExited()) peer.startTime_ = stat->startTimeNanoseconds;
    }
    return peer;
}

int PeerProcess::pidfd() const { return pidfd_ ? pidfd_->fd.get() : -1; }

bool PeerProcess::hasExited() const {
    if (pidfd() < 0) return true;
    struct pollfd entry {pidfd(), POLLIN, 0};
    int ready = poll(&entry, 1, 0);
    return ready != 0;
}

bool PeerProcess::isStillSameProcess() const {
    if (!startTime_ || hasExited()) return false;
    std::optional<process::ProcessStat> stat = process::readProcessStat(pid_);
    return stat && stat->startTimeNanoseconds == *startTime_ && !hasExited();
}

}  // namespace corvane::xpc
