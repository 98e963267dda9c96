#include "platform/files/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::files {

namespace {

// What is at the name is first only named (O_PATH: nothing is opened, so a pipe's open is never
// waited on and a device's driver never runs) and examined; only a regular file is then opened
// for its bytes, that very file, through the first descriptor rather than the name again. A final
// link, where links are refused, is refused as O_NOFOLLOW refuses it (ELOOP).
std::optional<OpenedRegularFile> openedRegular(int directory, const std::string& name, int access, FinalLink finalLink,
                                               FileNotOpened& why) {
    why = FileNotOpened{};
    const int links = finalLink == FinalLink::refused ? O_NOFOLLOW : 0;
    const UniqueFd named(::openat(directory, name.c_str(), O_PATH | links | O_CLOEXEC));
    if (!named.valid()) {
        why.error = errno;
        return std::nullopt;
    }
    struct stat found {};
    if (::fstat(named.get(), &found) != 0) {
        why.error = errno;
        return std::nullopt;
    }
    if (S_ISLNK(found.st_mode)) {
        why.error = ELOOP;
        return std::nullopt;
    }
    if (!S_ISREG(found.st_mode)) {
        why.type = found.st_mode & S_IFMT;
        return std::nullopt;
    }
    const std::string reopened = "/proc/self/fd/" + std::to_string(named.get());
    OpenedRegularFile file{UniqueFd(::open(reopened.c_str(), access | O_CLOEXEC)), {}};
    if (!file.fd.valid() || ::fstat(file.fd.get(), &file.status) != 0) {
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

std::optional<OpenedRegularFile> openRegularFileForUpdating(const std::string& path) {
    FileNotOpened why;
    std::optional<OpenedRegularFile> file = openedRegular(AT_FDCWD, path, O_RDWR | O_APPEND, FinalLink::refused, why);
    if (!file) errno = why.notRegular() ? EINVAL : why.error;
    return file;
}

}  // namespace corvane::files
