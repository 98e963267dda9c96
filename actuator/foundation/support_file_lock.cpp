#include "actuator/foundation/support_file_lock.hpp"

#include <string>

#include "common/corvane_error.hpp"
#include "platform/paths/paths.hpp"

namespace corvane {

files::ExclusiveFileLock applicationSupportFileLock(std::string_view fileName) {
    const std::string directory = paths::applicationSupportDirectory();
    try {
        paths::ensureDirectory(directory, 0700);
    } catch (const CorvaneError&) {
        // Taking the lock fails on its own when the directory is missing.
    }
    return files::ExclusiveFileLock(paths::joinPath(directory, std::string(fileName)));
}

}  // namespace corvane
