#include "platform/xpc/peer_process.hpp"

#include <sys/socket.h>
#include <unistd.h>

// Debian 12's headers predate the option; this is its number on every architecture that uses the
// generic socket option numbers (x86-64 and ARM among them).
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace corvane::xpc {

namespace {

int pidfdOfSocket(int socket, pid_t pid) {
    int fd = -1;
    socklen_t length = sizeof fd;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &fd, &length) == 0 && length == sizeof fd && fd >= 0) return fd;
    // Older kernels: pin by pid straight after accept; the start time read next is the check
    // that still holds if the pid was reused in between.
    return process::openPidfd(pid).release();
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
    peer.process_ = process::PinnedProcess::adopt(credentials.pid, pidfdOfSocket(socket, credentials.pid));
    return peer;
}

std::optional<std::int64_t> PeerProcess::startTimeNanoseconds() const {
    if (!process_) return std::nullopt;
    return process_->startTimeNanoseconds();
}

int PeerProcess::pidfd() const { return process_ ? process_->pidfd() : -1; }

bool PeerProcess::hasExited() const { return !process_ || process_->hasExited(); }

bool PeerProcess::isStillSameProcess() const { return process_ && process_->isStillSame(); }

}  // namespace corvane::xpc
