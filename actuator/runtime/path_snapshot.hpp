#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// Later of the data modification and status change times, in nanoseconds since 1970. None for a
// time that a signed 64-bit count of nanoseconds cannot hold (after 2262 or before 1678): such a
// file is refused by whichever check asked, never trusted on a wrapped value.
std::optional<std::int64_t> requesterPathMetadataEpochNanoseconds(const struct stat& info);

// One file-system object's metadata, taken so that it can be taken again later and compared.
struct RequesterPathSnapshot {
    std::string path;  // as the caller passed it; never compared
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint16_t mode = 0;  // file type and permission bits
    std::uint32_t owner = 0;
    std::int64_t size = 0;
    std::int64_t modifiedEpochNanoseconds = 0;
    std::int64_t changedEpochNanoseconds = 0;

    // None when a time cannot be held in nanoseconds (see above).
    static std::optional<RequesterPathSnapshot> fromStatus(const std::string& path, const struct stat& info);

    // Device, inode, mode, owner, size, modification and change time all equal; the path is not
    // compared. A status whose times cannot be held matches nothing.
    bool matches(const struct stat& info) const;
    bool matches(const RequesterPathSnapshot& other) const;
};

// The path itself (a final link is examined, not followed) when it has the expected file type
// (S_IFDIR, S_IFREG, ...), the expected owner, neither group- nor other-write, and is not newer
// than the cutoff. Anything else, or a path that cannot be examined: "path_ownership_or_age_rejected".
RequesterPathSnapshot requesterOwnedPathSnapshot(const std::string& path, std::uint16_t expectedType,
                                                 std::uint32_t expectedOwner, std::int64_t beforeEpochNanoseconds);

// Examines every snapshot's path again, in order, links not followed: false for a path that
// vanished, no longer matches, or became newer than the cutoff. Nothing is logged.
bool requesterPathSnapshotsUnchanged(const std::vector<RequesterPathSnapshot>& snapshots,
                                     std::int64_t beforeEpochNanoseconds);

// The same as a check: a path that fails it throws "path_changed_during_verification".
void requesterVerifyPathSnapshotsUnchanged(const std::vector<RequesterPathSnapshot>& snapshots,
                                           std::int64_t beforeEpochNanoseconds);

// Snapshots of every directory from the anchor down to the root (anchor first, root last), each
// owned by the expected user, not group- or other-writable and not newer than the cutoff. Root and
// anchor must be their own real paths and the root must be the anchor or lie below it
// ("path_anchor_mismatch").
std::vector<RequesterPathSnapshot> requesterVerifyOwnedPathComponents(const std::string& root,
                                                                     const std::string& anchor,
                                                                     std::uint32_t expectedOwner,
                                                                     std::int64_t beforeEpochNanoseconds);

// Whether the file at `realPath` (absolute, its own real path) is installed for every user: it is
// a regular file and it and every directory above it, up to "/", are owned by root and writable by
// nobody else (neither group- nor other-write). Never throws; anything that cannot be examined is
// not installed.
bool requesterPathInstalledByRoot(const std::string& realPath);

}  // namespace corvane
