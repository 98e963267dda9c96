#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::keychain {

// Reads a regular file without following a final symbolic link; none when it cannot be opened,
// is not a regular file or is longer than `maximumBytes`. `error` receives errno of a failed open
// (0 otherwise).
std::optional<Bytes> readSmallRegularFile(const std::string& path, std::size_t maximumBytes, int* error = nullptr);

// The two halves of readSmallRegularFile, for a reader that looks at the file's status between
// them: the open descriptor with what fstat gave for it, then its bytes.
struct OpenedRegularFile {
    UniqueFd fd;
    struct stat status {};
};
// `name` in the directory open at `directory` (AT_FDCWD for a path).
std::optional<OpenedRegularFile> openSmallRegularFileAt(int directory, const std::string& name,
                                                        std::size_t maximumBytes, int* error = nullptr);
std::optional<Bytes> readOpenedFile(const OpenedRegularFile& file, std::size_t maximumBytes);

// How the temporary file of a replacement below is named in its directory: this prefix, then
// random hexadecimal digits.
inline constexpr std::string_view kTemporaryFilePrefix = ".tmp-";

// Removes every temporary file of a replacement in the directory open at `directory`: for a
// caller that knows no replacement in it is under way (one that holds the lock every writer of
// the directory holds), so that each one found was left by a writer that died. How many went.
std::size_t removeLeftoverTemporaryFiles(int directory);

// Writes the bytes to a temporary file in the same directory, syncs it, renames it over `path`
// and syncs the directory: readers see the old bytes or the new, never a part.
bool replaceFileAtomically(const std::string& path, const Bytes& data);
// The same, false also when the directory sync failed (the new bytes may then be in place, but
// not yet durably): for a record whose durability is a promise to the caller.
bool replaceFileDurably(const std::string& path, const Bytes& data);

// Creates `path` (never over an existing file or link) with the bytes, syncs it and then its
// directory. Readers may see the file while it is written, and a crash may leave a part of it: for
// a record whose reader skips what it cannot parse, where a replacement's temporary file and
// rename would buy nothing. False when the file exists or a step failed; a file this call created
// is removed again when its bytes could not be written and synced.
bool createFileDurably(const std::string& path, const Bytes& data);

bool syncDirectory(const std::string& directory);

}  // namespace corvane::keychain
