#include "platform/files/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::files {

namespace {

// The open never waits: O_NONBLOCK lets an open of a pipe return at once (for reading, with no
// writer; for writing, ENXIO without a reader) and a device's open not wait for its carrier;
// O_NOCTTY keeps a terminal from becoming the service's own. Once the file is known to be a
// regular one, its reads block again as every reader expects.
std::optional<OpenedRegularFile> openedRegular(int directory, const std::string& name, int access, FinalLink finalLink,
                                               FileNotOpened& why) {
    why = FileNotOpened{};
    const int links = finalLink == FinalLink::refused ? O_NOFOLLOW : 0;
    OpenedRegularFile file{UniqueFd(::openat(directory, name.c_str(), access | links | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
                           {}};
    if (!file.fd.valid()) {
        why.error = errno;
        // A socket cannot be opened at all (ENXIO), nor a pipe for writing with no reader: said as
        // what is there, as for a pipe that opened.
        struct stat there {};
        const int statFlags = finalLink == FinalLink::refused ? AT_SYMLINK_NOFOLLOW : 0;
        if (why.error == ENXIO && ::fstatat(directory, name.c_str(), &there, statFlags) == 0 && !S_ISREG(there.st_mode)) {
            why = FileNotOpened{0, static_cast<mode_t>(there.st_mode & S_IFMT)};
        }
        return std::nullopt;
    }
    if (::fstat(file.fd.get(), &file.status) != 0) {
        why.error = errno;
        return std::nullopt;
    }
    if (!S_ISREG(file.status.st_mode)) {
        why.type = file.status.st_mode & S_IFMT;
        return std::nullopt;
    }
    const int flags = ::fcntl(file.fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        why.error = errno;
        return std::nullopt;
    }
    return file;
}

}  // namespace

std::string_view FileNotOpened::word() const {
    if (error != 0) {
        const char* name = ::strerrorname_np(error);
        return name != nullptr ? name : "error";
    }
    switch (type) {
        case S_IFIFO: return "fifo";
        case S_IFSOCK: return "socket";
        case S_IFCHR: return "character_device";
        case S_IFBLK: return "block_device";
        case S_IFDIR: return "directory";
        case S_IFLNK: return "symbolic_link";
        default: return "other";
    }
}

std::optional<OpenedRegularFile> openRegularFile(int directory, const std::string& name, FinalLink finalLink,
                                                 FileNotOpened* why) {
    FileNotOpened ignored;
    return openedRegular(directory, name, O_RDONLY, finalLink, why != nullptr ? *why : ignored);
}

std::optional<OpenedRegularFile> openRegularFileForAppending(const std::string& path) {
    FileNotOpened why;
    std::optional<OpenedRegularFile> file = openedRegular(AT_FDCWD, path, O_WRONLY | O_APPEND, FinalLink::refused, why);
    if (!file) errno = why.notRegular() ? EINVAL : why.error;
    return file;
}

}  // namespace corvane::files
