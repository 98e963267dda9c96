#pragma once

#include <string>

namespace corvane::files {

// An exclusive advisory lock (flock) on a whole file, held for the life of the object. The file is
// opened read-write and close-on-exec, created 0600 when missing, and never through a final
// symbolic link, so nobody can point the lock at a file of their choosing. Taking it waits without
// a time-out for another holder (another process, or another thread with its own object).
class ExclusiveFileLock {
public:
    // Holds nothing: for a lock that must not be taken where it would be.
    ExclusiveFileLock() = default;
    explicit ExclusiveFileLock(const std::string& path);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    // False when the file could not be opened or locked; nothing is held then.
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace corvane::files
