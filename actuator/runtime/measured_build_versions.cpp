#include "actuator/runtime/measured_build_versions.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "actuator/runtime/extension_artifact.hpp"
#include "actuator/runtime/runtime_components.hpp"
#include "actuator/runtime/standardized_path.hpp"
#include "platform/files/file_system_versions.hpp"
#include "platform/paths/paths.hpp"
#include "platform/unique_fd.hpp"

namespace corvane {
namespace {

const std::string kBuildItself = ".";
const std::string kExtensionTree(kRequesterRuntimeExtensionTree);

// The directory at `path`, open only to be examined and looked in, when the kernel's name for it
// is `path` itself: no link on the way, and not a directory removed since.
UniqueFd openNamedDirectory(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || paths::descriptorPath(fd.get()) != path) return UniqueFd();
    return fd;
}

// The entry's status without following it, when it has a version.
std::optional<struct stat> statusAt(int directory, const std::string& path) {
    struct stat status {};
    const int flags = AT_SYMLINK_NOFOLLOW | (path == kBuildItself ? AT_EMPTY_PATH : 0);
    if (::fstatat(directory, path == kBuildItself ? "" : path.c_str(), &status, flags) != 0) return std::nullopt;
    if (!files::FileVersion::of(status)) return std::nullopt;
    return status;
}

std::optional<RequesterExaminedPath> examined(int directory, const std::string& path) {
    std::optional<struct stat> status = statusAt(directory, path);
    if (!status) return std::nullopt;
    return RequesterExaminedPath{path, *files::FileVersion::of(*status), S_ISDIR(status->st_mode)};
}

bool inExtensionTree(const std::string& path) {
    return path == kExtensionTree || path.starts_with(kExtensionTree + "/");
}

// The carrier examined through its own directory, reached under its own name; none unless it lies
// in that directory's file system and that file system keeps versions.
std::optional<files::FileVersion> carrierVersion(const std::string& carrierPath) {
    UniqueFd directory = openNamedDirectory(standardizedParentPath(carrierPath));
    if (!directory.valid() || !files::fileSystemKeepsVersions(directory.get())) return std::nullopt;
    std::optional<struct stat> status = statusAt(directory.get(), lastPathComponent(carrierPath));
    std::optional<struct stat> itself = statusAt(directory.get(), kBuildItself);
    if (!status || !itself || status->st_dev != itself->st_dev) return std::nullopt;
    return files::FileVersion::of(*status);
}

// The path as `known` had it: same version, same kind.
bool unchanged(int directory, const RequesterExaminedPath& known) {
    std::optional<struct stat> status = statusAt(directory, known.path);
    return status && *files::FileVersion::of(*status) == known.version && S_ISDIR(status->st_mode) == known.directory;
}

// Every directory examined again after the paths inside it, as `known` had them.
bool directoriesUnchanged(int build, const std::vector<RequesterExaminedPath>& known) {
    for (const RequesterExaminedPath& path : known) {
        if (path.directory && !unchanged(build, path)) return false;
    }
    return true;
}

// The build's paths examined: every directory again, then the carrier.
std::optional<RequesterBuildVersions> completed(int build, const std::string& carrierPath, RequesterBuildVersions versions) {
    if (!directoriesUnchanged(build, versions.build)) return std::nullopt;
    std::optional<files::FileVersion> carrier = carrierVersion(carrierPath);
    if (!carrier) return std::nullopt;
    versions.carrier = *carrier;
    return versions;
}

}  // namespace

std::int64_t requesterLatestExtensionTime(const RequesterBuildVersions& versions) {
    std::int64_t latest = 0;
    for (const RequesterExaminedPath& path : versions.build) {
        if (!inExtensionTree(path.path)) continue;
        latest = std::max({latest, path.version.modifiedNanoseconds, path.version.changedNanoseconds});
    }
    return latest;
}

std::optional<RequesterBuildVersions> requesterBuildVersions(const std::string& buildDirectory,
                                                             const std::string& carrierPath) {
    // Versions stand for the build's bytes only where the kernel owns their change times: the
    // build's file system must keep versions, and every path examined must lie in it (a file
    // system mounted inside the build is another device).
    UniqueFd build = openNamedDirectory(buildDirectory);
    if (!build.valid() || !files::fileSystemKeepsVersions(build.get())) return std::nullopt;
    RequesterBuildVersions versions;
    std::vector<std::string> names{kBuildItself};
    for (const RequesterRuntimeComponent& component : requesterRuntimeComponents) names.emplace_back(component.name);
    names.push_back(kExtensionTree);
    for (std::size_t next = 0; next < names.size(); ++next) {
        std::optional<RequesterExaminedPath> path = examined(build.get(), names[next]);
        if (!path || (!versions.build.empty() && path->version.device != versions.build.front().version.device)) {
            return std::nullopt;
        }
        if (path->directory && inExtensionTree(path->path)) {
            std::optional<std::vector<std::string>> entries = requesterDirectoryNames(buildDirectory + "/" + path->path);
            if (!entries) return std::nullopt;
            for (const std::string& entry : *entries) names.push_back(path->path + "/" + entry);
        }
        versions.build.push_back(std::move(*path));
    }
    return completed(build.get(), carrierPath, std::move(versions));
}

bool requesterBuildVersionsUnchanged(const std::string& buildDirectory, const std::string& carrierPath,
                                     const RequesterBuildVersions& known) {
    UniqueFd build = openNamedDirectory(buildDirectory);
    if (!build.valid()) return false;
    for (const RequesterExaminedPath& path : known.build) {
        if (!unchanged(build.get(), path)) return false;
    }
    if (!directoriesUnchanged(build.get(), known.build)) return false;
    const std::optional<files::FileVersion> carrier = carrierVersion(carrierPath);
    return carrier && *carrier == known.carrier;
}

bool requesterBuildVersionsMayBeKept(const RequesterBuildVersions& versions, std::int64_t started) {
    const auto settled = [started](const files::FileVersion& version) {
        return files::readingMayFillVersionMemory(version, version, files::VersionReading{started, false});
    };
    if (!settled(versions.carrier)) return false;
    return std::all_of(versions.build.begin(), versions.build.end(),
                       [&](const RequesterExaminedPath& path) { return settled(path.version); });
}

}  // namespace corvane
