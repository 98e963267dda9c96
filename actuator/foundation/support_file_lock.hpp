#pragma once

#include <string_view>

#include "platform/files/exclusive_file_lock.hpp"

namespace corvane {

// The exclusive lock on the file `fileName` in the application-support directory, which is made
// (0700) first when it is missing. A directory that cannot be made, or an existing one that is not
// a private directory of this user, leaves the lock not held, so the caller refuses with its own
// error.
files::ExclusiveFileLock applicationSupportFileLock(std::string_view fileName);

}  // namespace corvane
