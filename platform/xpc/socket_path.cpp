/*
 * Works out where a service's socket lives and makes sure its directory is private before use.
 */
#include "platform/xpc/socket_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/corvane_error.hpp"
#include "platform/paths/paths.hpp"
#include "platform/xpc/xpc_error.hpp"

namespace corvane::xpc {

std::string serviceSocketDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value falls through to the application support directory.
    if (runtime != nullptr && runtime[0] == '/') return paths::joinPath(runtime, "corvane");
    return paths::joinPath(paths::applicationSupportDirectory(), "run");
}

std::string serviceSocketPath(const std::string& serviceName) {
    return paths::joinPath(serviceSocketDirectory(), serviceName);
}

void prepareServiceSocketDirectory(const std::string& directory) {
    try {
        paths::ensureDirectory(directory, 0700);
    } catch (const CorvaneError&) {
        throw CorvaneError(kXpcErrorDomain, kXpcSocketDirectoryUnsafe, "socket directory cannot be created");
    }
    struct stat status {};
    // lstat looks at a link itself, so a link to a directory fails S_ISDIR. Mode 0750 leaves 050
    // under the mask and is refused; 0700 leaves 0.
    if (lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 077) != 0) {
        throw CorvaneError(kXpcErrorDomain, kXpcSocketDirectoryUnsafe, "socket directory is not private");
    }
}

}  // namespace corvane::xpc
