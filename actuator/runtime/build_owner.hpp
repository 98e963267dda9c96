#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// The owner a measured build's files must have. A build installed as a release is: its directory
// root's and writable by no one else, so only root can have put anything in it, and its files are
// root's. Any other build is the user's this process runs as. `directory` is the directory that
// holds the files (the build directory, the carrier's, the extension tree's root); a final link
// is not followed.
std::uint32_t requesterExpectedBuildFileOwner(const std::string& directory);

}  // namespace corvane
