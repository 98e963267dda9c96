/*
 * Takes a whole-file flock in the constructor and gives it up in the destructor; the descriptor
 * doubles as the record of whether the lock is held.
 */
#include "platform/files/exclusive_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::files {

ExclusiveFileLock::ExclusiveFileLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    int locked;
    do {
        // A signal can interrupt the wait, which then starts again.
        locked = flock(fd_, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        close(fd_);
        fd_ = -1;
    }
}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (fd_ < 0) return;
    flock(fd_, LOCK_UN);
    close(fd_);
}

}  // namespace corvane::files
