#include "actuator/foundation/support_file_lock.hpp"

#include <string>

#include "platform/corvane_error.hpp"
#include "platform/paths/paths.hpp"

namespace corvane {

files::ExclusiveFileLock applicationSupportFileLock(std::string_view fileName) {
    const std::string directory = paths::applicationSupportDirectory();
    try {
        paths::ensureDirectory(directory, 0700);
    } catch (const CorvaneError&) {
        // A directory that cannot be made, or one this user does not control alone, holds no lock
        // of ours: whoever else can write there could replace the lock file under us.
        return files::ExclusiveFileLock();
    }
    return files::ExclusiveFileLock(paths::joinPath(directory, std::string(fileName)));
}

}  // namespace corvane
