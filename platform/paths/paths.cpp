#include "platform/paths/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/corvane_error.hpp"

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

void ensureDirectory(const std::string& path, mode_t mode) {
    if (path.empty()) throw CorvaneError(kPathsErrorDomain, kDirectoryUnusable, "empty directory path");
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) throw CorvaneError(kPathsErrorDomain, kDirectoryUnusable, "not a directory: " + path);
        return;
    }
    std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) ensureDirectory(path.substr(0, slash), 0700);
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        throw CorvaneError(kPathsErrorDomain, kDirectoryUnusable, "cannot create directory: " + path);
    }
    // mkdir's mode is filtered by the umask; the directory must have exactly the mode asked for.
    if (chmod(path.c_str(), mode) != 0) throw CorvaneError(kPathsErrorDomain, kDirectoryUnusable, "cannot set mode of " + path);
}

}  // namespace corvane::paths
