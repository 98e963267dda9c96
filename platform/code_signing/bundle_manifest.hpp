#pragma once

#include <optional>

#include "platform/bytes.hpp"

namespace corvane::codesign {

// The content of a signed bundle: the canonical JSON of a list of every file below the bundle
// directory except the signature file itself, sorted by relative path ("/"-separated, byte order):
//   {"path": "Contents/MacOS/tool", "sha256": "<64 hex>"}   a regular file
//   {"path": "Contents/Current", "link": "<target>"}        a symbolic link (never followed)
// Directories contribute only through what they hold. Any other kind of file (device, FIFO,
// socket), a path that is not UTF-8, or a tree beyond the limits below gives none: such a bundle
// cannot be sealed.
inline constexpr std::size_t kBundleManifestMaximumEntries = 100000;
inline constexpr int kBundleManifestMaximumDepth = 64;

// Reads the tree under an open directory descriptor (openat, no link followed).
std::optional<Bytes> bundleManifest(int directoryFd);

}  // namespace corvane::codesign
