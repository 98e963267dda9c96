#include "platform/paths/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/corvane_error.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::paths {

namespace {
constexpr std::int64_t kDirectoryUnusable = static_cast<std::int64_t>(PathsErrorCode::directoryUnusable);
}  // namespace

namespace {

std::string absoluteEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

}  // namespace

std::string homeDirectory() {
    std::string home = absoluteEnvironment("HOME");
    if (!home.empty()) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return "/";
}

std::string joinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

std::string applicationSupportDirectory() {
    std::string data = absoluteEnvironment("XDG_DATA_HOME");
    if (data.empty()) data = joinPath(homeDirectory(), ".local/share");
    return joinPath(data, "Corvane");
}

std::string temporaryDirectory() {
    std::string directory = absoluteEnvironment("TMPDIR");
    if (directory.empty()) directory = absoluteEnvironment("XDG_RUNTIME_DIR");
    if (directory.empty()) {
        directory = joinPath(applicationSupportDirectory(), "tmp");
        ensureDirectory(directory, 0700);
    }
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory;
}

namespace {

DirectoryTrust trustOf(const struct stat& status) {
    bool trusted = S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    return trusted ? DirectoryTrust::trusted : DirectoryTrust::untrusted;
}

}  // namespace

DirectoryTrust examineDirectory(const std::string& path) {
    struct stat status {};
    // lstat: a symbolic link in the last place is refused, never followed to wherever it points.
    if (lstat(path.c_str(), &status) != 0) return errno == ENOENT ? DirectoryTrust::absent : DirectoryTrust::untrusted;
    return trustOf(status);
}

ExaminedDirectory openExaminedDirectory(int parent, const std::string& path) {
    // O_NOFOLLOW with O_DIRECTORY: a link in the last place fails the open, never followed. O_PATH
    // needs no read permission, just as lstat needs none.
    UniqueFd fd(openat(parent, path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return {errno == ENOENT ? DirectoryTrust::absent : DirectoryTrust::untrusted, UniqueFd()};
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || trustOf(status) != DirectoryTrust::trusted) {
        return {DirectoryTrust::untrusted, UniqueFd()};
    }
    return {DirectoryTrust::trusted, std::move(fd)};
}

namespace {

[[noreturn]] void failDirectory(const std::string& what, const std::string& path) {
    throw CorvaneError(kPathsErrorDomain, kDirectoryUnusable, what + path);
}

// Makes the directory, and first any missing parent (0700). The mode is set only on a directory
// this call made, through a descriptor of it: a path someone else made, or swapped in since, is
// never changed. False when it already existed (made meanwhile by someone else).
bool createDirectory(const std::string& path, mode_t mode) {
    std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        std::string parent = path.substr(0, slash);
        struct stat status {};
        // Existing parents are used as they are, links included: only the named directory is ours.
        if (stat(parent.c_str(), &status) != 0 && errno == ENOENT) createDirectory(parent, 0700);
    }
    if (mkdir(path.c_str(), mode) != 0) {
        if (errno == EEXIST) return false;
        failDirectory("cannot create directory: ", path);
    }
    UniqueFd made(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!made.valid() || fstat(made.get(), &status) != 0 || status.st_uid != geteuid()) {
        failDirectory("directory changed while it was made: ", path);
    }
    // mkdir's mode is filtered by the umask; the directory must have exactly the mode asked for.
    if (fchmod(made.get(), mode) != 0) failDirectory("cannot set mode of ", path);
    return true;
}

}  // namespace

void ensureDirectory(const std::string& requested, mode_t mode) {
    std::string path = requested;
    // A trailing slash would make lstat follow a link in the last place.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) failDirectory("empty directory path", "");
    DirectoryTrust trust = examineDirectory(path);
    if (trust == DirectoryTrust::absent && createDirectory(path, mode)) return;
    if (trust == DirectoryTrust::absent) trust = examineDirectory(path);
    if (trust != DirectoryTrust::trusted) failDirectory("not a private directory of this user: ", path);
}

namespace {

std::optional<std::string> realPathOfLibrary(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

}  // namespace

std::optional<std::string> descriptorPath(int fd) {
    const std::string descriptorLink = "/proc/self/fd/" + std::to_string(fd);
    // Read on the stack and only its own length copied out: glibc sweeps its small free blocks
    // whenever a block of PATH_MAX is taken from the heap or given back, and paths are resolved
    // many times a request.
    std::array<char, PATH_MAX + 1> name;
    const ssize_t length = ::readlink(descriptorLink.c_str(), name.data(), name.size());
    struct stat status {};
    // A file no longer linked anywhere is named "... (deleted)"; a name outside this process's root
    // does not start with a slash.
    if (length <= 0 || static_cast<std::size_t>(length) > PATH_MAX || name.front() != '/' ||
        ::fstat(fd, &status) != 0 || status.st_nlink == 0) {
        return std::nullopt;
    }
    return std::string(name.data(), static_cast<std::size_t>(length));
}

std::optional<std::string> realPath(const std::string& path) {
    // A NUL inside the text would make either answer for a shorter path than the one asked.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd.valid()) return realPathOfLibrary(path);
    // Whenever the kernel's name cannot be had, realpath decides.
    std::optional<std::string> name = descriptorPath(fd.get());
    return name ? name : realPathOfLibrary(path);
}

}  // namespace corvane::paths
