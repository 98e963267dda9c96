#pragma once

// The versions of every path a measurement of one build examines: the build directory (reached
// under the very name it is measured by), its six files, every directory and file of its extension
// tree, and the receipt carrier. A measurement's verdict is a function of what it read at those
// paths, so while every version is the one it had during a measurement that passed, the next
// measurement would read the same bytes and pass with the same record. Versions are taken without
// following a final link (a link put in place of a file or directory is another inode), and a
// directory whose version is unchanged still holds the same entries (any entry made, removed or
// renamed in it sets its times).
//
// Thread contract: free functions over no shared state; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/file_digest_cache.hpp"

namespace corvane {

struct RequesterExaminedPath {
    std::string path;  // relative to the build directory, "." the directory itself
    files::FileVersion version;
    bool directory = false;

    bool operator==(const RequesterExaminedPath&) const = default;
};

struct RequesterBuildVersions {
    // A directory before its entries.
    std::vector<RequesterExaminedPath> build;
    files::FileVersion carrier;

    bool operator==(const RequesterBuildVersions&) const = default;
};

// The latest modification or change time in the extension tree, which the tree's check holds
// against its cutoff.
std::int64_t requesterLatestExtensionTime(const RequesterBuildVersions& versions);

// Every path listed and examined afresh (the extension tree walked). None when any of them cannot
// be examined, or when the build directory or the carrier's directory is not reached under the
// standardized name given.
std::optional<RequesterBuildVersions> requesterBuildVersions(const std::string& buildDirectory,
                                                             const std::string& carrierPath);

// Whether every path of `known` still has its version: each examined again without listing a
// directory, one stat through the build directory's descriptor, and every directory again after
// them, so that an entry renamed while they were examined is seen; false as soon as one differs or
// cannot be examined, or when either directory is not reached under the standardized name given.
bool requesterBuildVersionsUnchanged(const std::string& buildDirectory, const std::string& carrierPath,
                                     const RequesterBuildVersions& known);

// Whether a measurement taken between two unchanged examinations of `versions` may be kept: every
// version had settled at `started`, and every path examined is one no one but root can write
// (files::readingMayFillVersionMemory). The measurement reads the build at its paths while nothing
// it measures need run, so a build of the user (a development distribution) could be changed through
// a writable mapping made before it without a new version: it is measured afresh every time.
bool requesterBuildVersionsMayBeKept(const RequesterBuildVersions& versions, std::int64_t started);

}  // namespace corvane
