#include "actuator/runtime/extension_artifact.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/admission_error.hpp"
#include "actuator/runtime/canonical_path.hpp"
#include "platform/bounded_cache.hpp"
#include "platform/clock/clock.hpp"
#include "platform/files/file_digest_cache.hpp"
#include "platform/files/file_system_versions.hpp"
#include "platform/unique_fd.hpp"

namespace corvane {
namespace {

const std::string kSignedManifestName(requesterChromeExtensionManifest);
constexpr const char* kExtensionManifestName = "manifest.json";

struct ListedFile {
    std::string relativePath;
    std::string path;
};

// Every regular file under the root but the signed manifest, with a snapshot of every directory.
// Depth first; every entry of a directory is examined before any of its subdirectories is listed.
// The order is free: only the sorted file list enters the manifest.
//
// An entry resolves to itself exactly when its directory does and the entry is no link (a name
// from the listing holds no slash, "." or ".."): the directory is resolved once for all its
// entries, each entry by its own lstat, rather than every entry resolved component by component
// from the file system root. A directory swapped meanwhile fails the snapshots taken here.
std::vector<ListedFile> listTree(const std::string& root, std::uint32_t expectedOwner,
                                 std::int64_t beforeEpochNanoseconds, RequesterExtensionArtifactWalk& walk) {
    std::vector<ListedFile> files;
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        std::string directory = std::move(pending.back());
        pending.pop_back();
        if (requesterPOSIXRealPath(directory) != directory) throw requesterBrowserAdmissionError("extension_path_escape");
        std::optional<std::vector<std::string>> names = requesterDirectoryNames(directory);
        if (!names) throw requesterBrowserAdmissionError("extension_root_unreadable");
        std::vector<std::string> subdirectories;
        for (const std::string& name : *names) {
            const std::string path = requesterCanonicalAbsolutePath(directory + "/" + name);
            if (!path.starts_with(root + "/")) throw requesterBrowserAdmissionError("extension_path_escape");
            struct stat info {};
            if (lstat(path.c_str(), &info) != 0) {
                // An entry gone or out of reach would have failed to resolve, the check that comes
                // first; only one that resolves and still cannot be examined fails the examination.
                const bool unresolvable = errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP;
                throw requesterBrowserAdmissionError(unresolvable ? "extension_path_escape" : "extension_path_stat_failed");
            }
            if (S_ISLNK(info.st_mode)) throw requesterBrowserAdmissionError("extension_path_escape");
            std::string relativePath = path.substr(root.size() + 1);
            if (S_ISDIR(info.st_mode)) {
                walk.directorySnapshots.push_back(
                    requesterOwnedPathSnapshot(path, S_IFDIR, expectedOwner, beforeEpochNanoseconds));
                subdirectories.push_back(path);
            } else if (S_ISREG(info.st_mode)) {
                if (relativePath != kSignedManifestName) files.push_back({std::move(relativePath), path});
            } else {
                throw requesterBrowserAdmissionError("extension_irregular_file");
            }
        }
        pending.insert(pending.end(), subdirectories.rbegin(), subdirectories.rend());
    }
    return files;
}

// The manifest's entries, one per file in the order given, each read with the proofs that it did
// not change while read; the extension's own manifest.json is kept for the caller.
Json fileEntries(const std::vector<ListedFile>& files, std::uint32_t expectedOwner, std::int64_t beforeEpochNanoseconds,
                 const RequesterExtensionVerificationHooks& hooks, RequesterExtensionArtifactWalk& walk) {
    Json entries = Json::array();
    bool sawExtensionManifest = false;
    for (const ListedFile& file : files) {
        RequesterStableFile read = requesterReadStableRegularFile(file.path, file.relativePath, expectedOwner,
                                                                  beforeEpochNanoseconds,
                                                                  kRequesterStableReadDefaultMaximumBytes,
                                                                  kRequesterStableReadDefaultRejectedBits, hooks);
        if (file.relativePath == kExtensionManifestName) {
            walk.manifestJSONData = read.data;
            sawExtensionManifest = true;
        }
        entries.push_back(
            Json{{"path", file.relativePath}, {"sha256", sha256Hex(read.data)}, {"size", read.snapshot.size}});
        walk.fileSnapshots.push_back(std::move(read.snapshot));
    }
    if (entries.empty() || !sawExtensionManifest) {
        throw requesterBrowserAdmissionError("extension_manifest_file_missing");
    }
    return entries;
}

// A verified tree's walk, with the version of the root directory it listed. While the root, every
// directory below it and every file it read keep the versions the walk found (device, inode,
// mode, owner, size, modification and change time), the tree holds the same names with the same
// contents: an entry added, removed or renamed changes its directory's times, a file written or
// its mode changed its own, and no process of the user can set a change time back.
struct KeptWalk {
    RequesterPathSnapshot root;
    RequesterExtensionArtifactWalk walk;
};

// The staged extension of this machine and the build's own tree, each under its root and owner,
// with room for a tree staged anew beside them.
constexpr std::size_t kKeptExtensionWalks = 4;

using KeptWalkAddress = std::pair<std::string, std::uint32_t>;

BoundedCache<KeptWalkAddress, std::shared_ptr<const KeptWalk>>& keptWalks() {
    // Never destroyed: pool threads may still admit a browser while the process exits.
    static auto* walks = new BoundedCache<KeptWalkAddress, std::shared_ptr<const KeptWalk>>(kKeptExtensionWalks);
    return *walks;
}

#ifdef CORVANE_TESTING
std::atomic<std::uint64_t> treeWalks{0};
#endif

// Whether the path may stand in a kept walk, by the rule for every memory kept per file version
// (files::readingMayFillVersionMemory): settled when the verification began (a change within the
// same tick of the kernel's file clock could leave its times as they were), and one no one but root
// writes. The walk reads the tree at its paths while nothing runs it, and a file of the user can be
// changed through a writable mapping made before the walk without a new version: a tree of the
// user (a staged extension, a development build) is walked every time.
bool settledAt(const RequesterPathSnapshot& snapshot, std::int64_t readingStarted) {
    const files::FileVersion version{snapshot.device,
                                     snapshot.inode,
                                     snapshot.size,
                                     snapshot.modifiedEpochNanoseconds,
                                     snapshot.changedEpochNanoseconds,
                                     snapshot.owner,
                                     snapshot.mode};
    return files::readingMayFillVersionMemory(version, version, files::VersionReading{readingStarted, false});
}

// Whether the root's file system keeps versions (its change times are the kernel's) and every path
// the walk read lies in it: a file system mounted inside the tree is another device.
bool walkOnVersionedFileSystem(const std::string& root, const KeptWalk& kept) {
    UniqueFd fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd.valid() || !files::fileSystemKeepsVersions(fd.get()) || fstat(fd.get(), &status) != 0 ||
        static_cast<std::uint64_t>(status.st_dev) != kept.root.device) {
        return false;
    }
    auto inside = [&kept](const RequesterPathSnapshot& path) { return path.device == kept.root.device; };
    return std::all_of(kept.walk.directorySnapshots.begin(), kept.walk.directorySnapshots.end(), inside) &&
           std::all_of(kept.walk.fileSnapshots.begin(), kept.walk.fileSnapshots.end(), inside);
}

bool walkSettledAt(const KeptWalk& kept, std::int64_t readingStarted) {
    auto settled = [readingStarted](const RequesterPathSnapshot& path) { return settledAt(path, readingStarted); };
    const std::vector<RequesterPathSnapshot>& directories = kept.walk.directorySnapshots;
    const std::vector<RequesterPathSnapshot>& read = kept.walk.fileSnapshots;
    return settled(kept.root) && std::all_of(directories.begin(), directories.end(), settled) &&
           std::all_of(read.begin(), read.end(), settled);
}

// The kept walk of the tree, when the root as examined now and every path the walk read are still
// as it found them and none is newer than the cutoff; none otherwise, and the tree is walked again.
std::optional<RequesterExtensionArtifactWalk> unchangedWalk(const KeptWalkAddress& address,
                                                            const RequesterPathSnapshot& root,
                                                            std::int64_t beforeEpochNanoseconds) {
    std::optional<std::shared_ptr<const KeptWalk>> kept = keptWalks().find(address);
    if (!kept || !(*kept)->root.matches(root) ||
        !requesterPathSnapshotsUnchanged((*kept)->walk.directorySnapshots, beforeEpochNanoseconds) ||
        !requesterPathSnapshotsUnchanged((*kept)->walk.fileSnapshots, beforeEpochNanoseconds)) {
        return std::nullopt;
    }
    return (*kept)->walk;
}

}  // namespace

// A directory that cannot be listed to its end gives none: the caller refuses the tree rather than
// verify a part of it.
std::optional<std::vector<std::string>> requesterDirectoryNames(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    struct CloseDirectory {
        void operator()(DIR* directory) const { closedir(directory); }
    };
    std::unique_ptr<DIR, CloseDirectory> directory(fdopendir(fd.get()));
    if (!directory) return std::nullopt;
    fd.release();  // the directory stream owns it now
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        struct dirent* entry = readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) return std::nullopt;
            break;
        }
        std::string name(entry->d_name);
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    // The manifest sorts its own entries; a fixed listing order only makes refusals repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

RequesterExtensionArtifactWalk requesterExtensionArtifactManifest(const std::string& extensionRoot,
                                                                  std::uint32_t expectedOwner,
                                                                  std::int64_t beforeEpochNanoseconds,
                                                                  const RequesterExtensionVerificationHooks& hooks) {
    const std::string root = requesterCanonicalAbsolutePath(extensionRoot);
    if (requesterPOSIXRealPath(root) != root) throw requesterBrowserAdmissionError("extension_root_unreadable");

    RequesterExtensionArtifactWalk walk;
    std::vector<ListedFile> files = listTree(root, expectedOwner, beforeEpochNanoseconds, walk);
    // Byte order of the UTF-8 texts, which is Unicode scalar order: "B.js" < "_a.js" < "a.js",
    // "lib-x.js" < "lib/x.js".
    std::sort(files.begin(), files.end(),
              [](const ListedFile& a, const ListedFile& b) { return a.relativePath < b.relativePath; });
    Json entries = fileEntries(files, expectedOwner, beforeEpochNanoseconds, hooks, walk);

    std::string treeDigest = sha256Hex(requesterBrowserCanonicalJSONData(entries));
    walk.artifact = Json{{"schema", kRequesterExtensionArtifactSchema}, {"files", std::move(entries)},
                         {"tree_sha256", std::move(treeDigest)}};
    return walk;
}

Json requesterVerifyStagedExtensionArtifact(const std::string& extensionRoot, const std::string& expectedRoot,
                                            const std::string& pathAnchor, const Bytes& signedManifestData,
                                            const std::string& signedManifestSHA256, std::uint32_t expectedOwner,
                                            std::int64_t beforeEpochNanoseconds,
                                            const RequesterExtensionVerificationHooks& hooks) {
    const std::int64_t readingStarted = files::fileDigestReadingStart();
    const std::string root = requesterCanonicalAbsolutePath(extensionRoot);
    const std::string expected = requesterCanonicalAbsolutePath(expectedRoot);
    if (root != expected || requesterPOSIXRealPath(root) != root || beforeEpochNanoseconds <= 0) {
        throw requesterBrowserAdmissionError("extension_root_mismatch");
    }

    std::vector<RequesterPathSnapshot> chain =
        requesterVerifyOwnedPathComponents(root, pathAnchor, expectedOwner, beforeEpochNanoseconds);
    if (hooks.afterParentSnapshot) hooks.afterParentSnapshot();

    RequesterStableFile staged = requesterReadStableRegularFile(
        root + "/" + kSignedManifestName, kSignedManifestName, expectedOwner, beforeEpochNanoseconds,
        kRequesterSignedExtensionManifestMaximumBytes, kRequesterStableReadDefaultRejectedBits, hooks);

    const bool stagedEqualsGiven = staged.data == signedManifestData;
    bool signedManifestAccepted = sha256Hex(signedManifestData) == signedManifestSHA256 && stagedEqualsGiven;
    Json signedManifest;
    if (signedManifestAccepted) {
        signedManifest = readJSONOrThrow(std::string_view(reinterpret_cast<const char*>(signedManifestData.data()),
                                                          signedManifestData.size()));
        auto schema = signedManifest.is_object() ? signedManifest.find("schema") : signedManifest.end();
        signedManifestAccepted = signedManifest.is_object() && schema != signedManifest.end() && schema->is_string() &&
                                 *schema == kRequesterExtensionArtifactSchema && signedManifestSHA256.size() == 64;
    }
    if (!signedManifestAccepted) {
        throw requesterBrowserAdmissionError(stagedEqualsGiven ? "signed_manifest_digest_mismatch"
                                                               : "staged_manifest_differs_from_receipt");
    }

    // The chain ends at the root itself, examined just now.
    const KeptWalkAddress address{root, expectedOwner};
    std::optional<RequesterExtensionArtifactWalk> unchanged =
        unchangedWalk(address, chain.back(), beforeEpochNanoseconds);
    const bool walkedNow = !unchanged;
#ifdef CORVANE_TESTING
    if (walkedNow) treeWalks.fetch_add(1, std::memory_order_relaxed);
#endif
    RequesterExtensionArtifactWalk walk =
        walkedNow ? requesterExtensionArtifactManifest(root, expectedOwner, beforeEpochNanoseconds, hooks)
                  : std::move(*unchanged);

    Json extensionManifest = readJSONOrThrow(
        std::string_view(reinterpret_cast<const char*>(walk.manifestJSONData.data()), walk.manifestJSONData.size()));
    if (!extensionManifest.is_object() || extensionManifest.contains("key") ||
        requesterBrowserCanonicalJSONData(signedManifest) != requesterBrowserCanonicalJSONData(walk.artifact)) {
        throw requesterBrowserAdmissionError("extension_tree_mismatch");
    }

    requesterVerifyPathSnapshotsUnchanged(chain, beforeEpochNanoseconds);
    requesterVerifyPathSnapshotsUnchanged({staged.snapshot}, beforeEpochNanoseconds);
    requesterVerifyPathSnapshotsUnchanged(walk.directorySnapshots, beforeEpochNanoseconds);
    requesterVerifyPathSnapshotsUnchanged(walk.fileSnapshots, beforeEpochNanoseconds);
    if (walkedNow) {
        // Kept only once the whole verification has passed, every path found unchanged at its end.
        auto kept = std::make_shared<const KeptWalk>(KeptWalk{chain.back(), walk});
        if (walkSettledAt(*kept, readingStarted) && walkOnVersionedFileSystem(root, *kept)) {
            keptWalks().insert(address, std::move(kept));
        }
    }
    return std::move(walk.artifact);
}

Json requesterVerifyExtensionArtifact(const std::string& extensionRoot, const Bytes& signedManifestData,
                                      const std::string& signedManifestSHA256) {
    return requesterVerifyExtensionArtifact(extensionRoot, signedManifestData, signedManifestSHA256,
                                            static_cast<std::uint32_t>(getuid()));
}

Json requesterVerifyExtensionArtifact(const std::string& extensionRoot, const Bytes& signedManifestData,
                                      const std::string& signedManifestSHA256, std::uint32_t expectedOwner) {
    return requesterVerifyStagedExtensionArtifact(extensionRoot, extensionRoot, extensionRoot, signedManifestData,
                                                  signedManifestSHA256, expectedOwner,
                                                  requesterExtensionArtifactCutoffNanoseconds());
}

#ifdef CORVANE_TESTING
std::uint64_t requesterExtensionTreeWalksForTesting() { return treeWalks.load(std::memory_order_relaxed); }
#endif

std::int64_t requesterExtensionArtifactCutoffNanoseconds() {
    return currentClock().wallNanoseconds() + kRequesterExtensionArtifactClockAllowanceNanoseconds;
}

}  // namespace corvane
