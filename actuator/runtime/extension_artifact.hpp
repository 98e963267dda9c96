#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "actuator/runtime/path_snapshot.hpp"
#include "actuator/runtime/stable_file_read.hpp"
#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane {

inline constexpr const char* kRequesterExtensionArtifactSchema = "corvane.chrome_extension_artifact.v1";
// The signed manifest lists every file of the tree in a few hundred bytes each; 1 MiB leaves room
// for thousands of files and keeps a planted giant out of memory.
inline constexpr std::int64_t kRequesterSignedExtensionManifestMaximumBytes = 1048576;
// The runtime measurement verifies a build in place: anything touched more than this after the
// moment of the check is not the tree that was measured.
inline constexpr std::int64_t kRequesterExtensionArtifactClockAllowanceNanoseconds = 5'000'000'000;

// The names in one directory, "." and ".." left out, sorted. None when the directory cannot be
// opened or read to its end. The directory is opened without following a final link, so a
// directory swapped for a link is not listed.
std::optional<std::vector<std::string>> requesterDirectoryNames(const std::string& path);

struct RequesterExtensionArtifactWalk {
    Json artifact;                                          // {"files", "schema", "tree_sha256"}
    Bytes manifestJSONData;                                 // the bytes of the top-level manifest.json
    std::vector<RequesterPathSnapshot> directorySnapshots;  // every directory below the root
    std::vector<RequesterPathSnapshot> fileSnapshots;       // every listed file, in "files" order
};

// The artifact manifest of the tree at `extensionRoot`: every regular file except the top-level
// signed manifest, hidden entries included, sorted by relative path, each read stably. Links are
// not followed (one anywhere below the root refuses the tree), and a directory that cannot be
// listed refuses the tree instead of being passed over.
RequesterExtensionArtifactWalk requesterExtensionArtifactManifest(const std::string& extensionRoot,
                                                                  std::uint32_t expectedOwner,
                                                                  std::int64_t beforeEpochNanoseconds,
                                                                  const RequesterExtensionVerificationHooks& hooks = {});

// Proves that the staged tree at `extensionRoot` (which must be `expectedRoot`) is exactly what the
// signed manifest bytes describe, that the staged copy of those bytes is the given one, and that
// nothing in the tree or in the owned directory chain from `pathAnchor` changed or is newer than
// the cutoff. Returns the computed artifact manifest.
//
// The chain and the staged manifest are examined and read every time. The tree's walk (its
// listing, and each file read and hashed) is kept once a verification has passed, by root and
// owner with the version of every path it read (settled as file digests are), and answers for a
// later verification while the root and each of those paths still has that version; any change
// walks the tree again.
Json requesterVerifyStagedExtensionArtifact(const std::string& extensionRoot, const std::string& expectedRoot,
                                            const std::string& pathAnchor, const Bytes& signedManifestData,
                                            const std::string& signedManifestSHA256, std::uint32_t expectedOwner,
                                            std::int64_t beforeEpochNanoseconds,
                                            const RequesterExtensionVerificationHooks& hooks = {});

// The same check of a build's own tree in place: the root is its own anchor, the owner is the
// build's (`expectedOwner`; without it the process's real user), the cutoff a short allowance after
// now.
Json requesterVerifyExtensionArtifact(const std::string& extensionRoot, const Bytes& signedManifestData,
                                      const std::string& signedManifestSHA256);
Json requesterVerifyExtensionArtifact(const std::string& extensionRoot, const Bytes& signedManifestData,
                                      const std::string& signedManifestSHA256, std::uint32_t expectedOwner);

#ifdef CORVANE_TESTING
// How many trees this process has walked in full for a verification so far.
std::uint64_t requesterExtensionTreeWalksForTesting();
#endif

// That check's cutoff taken now: no time in the tree may be later.
std::int64_t requesterExtensionArtifactCutoffNanoseconds();

}  // namespace corvane
