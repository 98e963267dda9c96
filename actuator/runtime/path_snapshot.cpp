/*
 * Turns lstat results into comparable records and uses them to hold directories and files to an
 * expected type, owner, permissions and age. Snapshots gathered by requesterOwnedPathSnapshot or
 * requesterVerifyOwnedPathComponents stay with the caller, who can hand them back later to have
 * the same paths examined again. Times are signed 64-bit nanoseconds throughout, and a time that
 * does not fit fails the check that met it. No state is kept here between calls.
 */
#include "actuator/runtime/path_snapshot.hpp"

#include <algorithm>
#include <limits>

#include "actuator/runtime/admission_error.hpp"
#include "actuator/runtime/canonical_path.hpp"

namespace corvane {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::uint32_t kRootUserID = 0;

// Both steps can overflow. 9223372036 s with 854775807 ns is exactly the largest 64-bit value and
// is returned; one nanosecond more fails in the addition, and 9223372037 s already fails in the
// multiplication.
std::optional<std::int64_t> epochNanoseconds(const struct timespec& time) {
    std::int64_t scaled = 0;
    std::int64_t total = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(time.tv_sec), kNanosecondsPerSecond, &scaled) ||
        __builtin_add_overflow(scaled, static_cast<std::int64_t>(time.tv_nsec), &total)) {
        return std::nullopt;
    }
    return total;
}

// A time equal to the cutoff is not newer: with cutoff 100, 100 passes and 101 fails. A time that
// cannot be held counts as newer, so it fails even against the largest cutoff.
bool newerThan(const struct stat& info, std::int64_t cutoff) {
    std::optional<std::int64_t> time = requesterPathMetadataEpochNanoseconds(info);
    return !time || *time > cutoff;
}

}  // namespace

std::optional<std::int64_t> requesterPathMetadataEpochNanoseconds(const struct stat& info) {
    std::optional<std::int64_t> modified = epochNanoseconds(info.st_mtim);
    std::optional<std::int64_t> changed = epochNanoseconds(info.st_ctim);
    if (!modified || !changed) return std::nullopt;
    // Writing to a file or changing its mode moves the change time, which utimensat cannot set to
    // a chosen value. A file with its modification time put back to 5 but changed at 9 therefore
    // yields 9.
    return std::max(*modified, *changed);
}

std::optional<RequesterPathSnapshot> RequesterPathSnapshot::fromStatus(const std::string& path,
                                                                       const struct stat& info) {
    std::optional<std::int64_t> modified = epochNanoseconds(info.st_mtim);
    std::optional<std::int64_t> changed = epochNanoseconds(info.st_ctim);
    if (!modified || !changed) return std::nullopt;
    RequesterPathSnapshot snapshot;
    snapshot.path = path;
    snapshot.device = static_cast<std::uint64_t>(info.st_dev);
    snapshot.inode = static_cast<std::uint64_t>(info.st_ino);
    // The type and permission bits fit in the low 16 bits, so narrowing loses nothing: a directory
    // with mode 0755 is 040755, or 0x41ED.
    snapshot.mode = static_cast<std::uint16_t>(info.st_mode);
    snapshot.owner = static_cast<std::uint32_t>(info.st_uid);
    snapshot.size = static_cast<std::int64_t>(info.st_size);
    snapshot.modifiedEpochNanoseconds = *modified;
    snapshot.changedEpochNanoseconds = *changed;
    return snapshot;
}

// An inode number is unique only within its file system, so it counts together with the device.
// The two times reveal a rewrite that leaves the size as it was, and an entry added to or removed
// from a directory.
bool RequesterPathSnapshot::matches(const RequesterPathSnapshot& other) const {
    return device == other.device && inode == other.inode && mode == other.mode && owner == other.owner &&
           size == other.size && modifiedEpochNanoseconds == other.modifiedEpochNanoseconds &&
           changedEpochNanoseconds == other.changedEpochNanoseconds;
}

bool RequesterPathSnapshot::matches(const struct stat& info) const {
    std::optional<RequesterPathSnapshot> current = fromStatus(path, info);
    return current && matches(*current);
}

RequesterPathSnapshot requesterOwnedPathSnapshot(const std::string& path, std::uint16_t expectedType,
                                                 std::uint32_t expectedOwner, std::int64_t beforeEpochNanoseconds) {
    struct stat info {};
    // The lstat call must come first, since the other tests read what it filled in. A symbolic
    // link has its own type, so it fails when a directory or regular file is expected. Mode 0755
    // passes, 0775 fails on the group-write bit.
    if (lstat(path.c_str(), &info) != 0 || (info.st_mode & S_IFMT) != expectedType || info.st_uid != expectedOwner ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || newerThan(info, beforeEpochNanoseconds)) {
        throw requesterBrowserAdmissionError("path_ownership_or_age_rejected");
    }
    std::optional<RequesterPathSnapshot> snapshot = RequesterPathSnapshot::fromStatus(path, info);
    // newerThan has already refused times that do not fit, so this only guards the dereference
    // below.
    if (!snapshot) throw requesterBrowserAdmissionError("path_ownership_or_age_rejected");
    return *snapshot;
}

bool requesterPathSnapshotsUnchanged(const std::vector<RequesterPathSnapshot>& snapshots,
                                     std::int64_t beforeEpochNanoseconds) {
    for (const RequesterPathSnapshot& snapshot : snapshots) {
        struct stat info {};
        // The cutoff is tested besides the match because a snapshot may have been taken under a
        // later cutoff than the one given now. An empty list passes.
        if (lstat(snapshot.path.c_str(), &info) != 0 || !snapshot.matches(info) ||
            newerThan(info, beforeEpochNanoseconds)) {
            return false;
        }
    }
    return true;
}

void requesterVerifyPathSnapshotsUnchanged(const std::vector<RequesterPathSnapshot>& snapshots,
                                           std::int64_t beforeEpochNanoseconds) {
    if (!requesterPathSnapshotsUnchanged(snapshots, beforeEpochNanoseconds)) {
        throw requesterBrowserAdmissionError("path_changed_during_verification");
    }
}

std::vector<RequesterPathSnapshot> requesterVerifyOwnedPathComponents(const std::string& root,
                                                                     const std::string& anchor,
                                                                     std::uint32_t expectedOwner,
                                                                     std::int64_t beforeEpochNanoseconds) {
    std::string rootPath = requesterCanonicalAbsolutePath(root);
    std::string anchorPath = requesterCanonicalAbsolutePath(anchor);
    // Comparing each path with its real path refuses one that passes through a symbolic link. The
    // added "/" keeps /opt/app2 from counting as lying below /opt/app.
    if (requesterPOSIXRealPath(rootPath) != rootPath || requesterPOSIXRealPath(anchorPath) != anchorPath ||
        !(rootPath == anchorPath || rootPath.starts_with(anchorPath + "/"))) {
        throw requesterBrowserAdmissionError("path_anchor_mismatch");
    }
    std::vector<std::string> directories{anchorPath};
    if (rootPath != anchorPath) {
        std::string current = anchorPath;
        std::string_view rest(rootPath);
        // The prefix test above guarantees the anchor and a slash at the front. For anchor
        // /opt/app and root /opt/app/ext/js, "ext/js" is left, and the list becomes /opt/app,
        // /opt/app/ext, /opt/app/ext/js.
        rest.remove_prefix(anchorPath.size() + 1);
        while (!rest.empty()) {
            std::size_t slash = rest.find('/');
            std::string_view component = rest.substr(0, slash);
            if (!component.empty()) {
                current += "/";
                current += component;
                directories.push_back(current);
            }
            // Without this exit after the last component, npos + 1 would wrap to 0, nothing would
            // be removed and the loop would not end.
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
    }
    std::vector<RequesterPathSnapshot> snapshots;
    snapshots.reserve(directories.size());
    for (const std::string& directory : directories) {
        snapshots.push_back(requesterOwnedPathSnapshot(directory, S_IFDIR, expectedOwner, beforeEpochNanoseconds));
    }
    return snapshots;
}

bool requesterPathInstalledByRoot(const std::string& realPath) {
    // Age plays no part here: an installed file may be of any date.
    constexpr std::int64_t anyTime = std::numeric_limits<std::int64_t>::max();
    if (!realPath.starts_with("/")) return false;
    try {
        // Only the absence of an exception matters; the snapshot is dropped. The largest cutoff
        // admits every time that fits in 64 bits, while one that does not fit still makes the
        // answer false.
        requesterOwnedPathSnapshot(realPath, S_IFREG, kRootUserID, anyTime);
        std::string directory = realPath;
        do {
            // Cuts the last component but keeps the leading slash: /usr/bin/tool becomes /usr/bin,
            // then /usr, then "/", where the slash is at 0 and the limit of 1 saves it. The loop
            // tests "/" itself before it stops.
            directory.erase(std::max<std::size_t>(directory.rfind('/'), 1));
            requesterOwnedPathSnapshot(directory, S_IFDIR, kRootUserID, anyTime);
        } while (directory != "/");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace corvane
