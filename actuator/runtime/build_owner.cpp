/*
 * Picks the user id a build's files are checked against, from a single lstat of their directory.
 */
#include "actuator/runtime/build_owner.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace corvane {
namespace {

constexpr std::uint32_t kRootUser = 0;
// Group-write and other-write.
constexpr mode_t kWritableByOthers = 0022;

}  // namespace

std::uint32_t requesterExpectedBuildFileOwner(const std::string& directory) {
    struct stat status {};
    if (::lstat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == kRootUser &&
        (status.st_mode & kWritableByOthers) == 0) {
        return kRootUser;
    }
    // A failed lstat, a link or a root-owned directory with mode 0775 also ends here.
    return static_cast<std::uint32_t>(::getuid());
}

}  // namespace corvane
