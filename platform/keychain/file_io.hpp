#pragma once

#include <optional>
#include <string>

#include "platform/bytes.hpp"

namespace corvane::keychain {

// Reads a regular file without following a final symbolic link; none when it cannot be opened,
// is not a regular file or is longer than `maximumBytes`. `error` receives errno of a failed open
// (0 otherwise).
std::optional<Bytes> readSmallRegularFile(const std::string& path, std::size_t maximumBytes, int* error = nullptr);

// Creates a new file (0600, exclusive, close-on-exec) with a random name in the directory, writes
// the bytes and syncs them. Returns its path, or none (nothing left behind) on failure.
std::optional<std::string> writeTemporaryFile(const std::string& directory, const std::uint8_t* data,
                                              std::size_t size);

// Writes the bytes to a temporary file in the same directory, syncs it, renames it over `path`
// and syncs the directory: readers see the old bytes or the new, never a part.
bool replaceFileAtomically(const std::string& path, const Bytes& data);

bool syncDirectory(const std::string& directory);

}  // namespace corvane::keychain
