#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/files/regular_file.hpp"

namespace corvane::keychain {

// Reads a regular file without following a final symbolic link (opened as files::openRegularFile
// opens it: what is no regular file is refused at once, never waited on); none when it cannot be
// opened, is not a regular file or is longer than `maximumBytes`. `why` then says which: the errno
// of a failed open, else no error and the type of what was there (a regular file when it was too
// long).
std::optional<Bytes> readSmallRegularFile(const std::string& path, std::size_t maximumBytes,
                                          files::FileNotOpened* why = nullptr);

// The two halves of readSmallRegularFile, for a reader that looks at the file's status between
// them: the open descriptor with what fstat gave for it, then its bytes.
using OpenedRegularFile = files::OpenedRegularFile;
// `name` in the directory open at `directory` (AT_FDCWD for a path).
std::optional<OpenedRegularFile> openSmallRegularFileAt(int directory, const std::string& name,
                                                        std::size_t maximumBytes, files::FileNotOpened* why = nullptr);
std::optional<Bytes> readOpenedFile(const OpenedRegularFile& file, std::size_t maximumBytes);

// The temporary files of the replacements below start with this, then random hexadecimal digits;
// a crash can leave one behind, which only the owner of the directory removes, at a start, when no
// replacement runs there (removeLeftoverTemporaryFiles).
inline constexpr std::string_view kTemporaryFilePrefix = ".tmp-";
bool isTemporaryFileName(std::string_view name);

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

// Writes the bytes to a temporary file in the same directory and renames it over `path`, syncing
// neither: readers, and the process's own crash, see the old bytes or the new, never a part; a crash
// of the machine may leave either, or neither for a new file. For a record whose durability is
// bought later, by a sync that covers it. On failure errno says why.
bool replaceFileUnsynced(const std::string& path, const Bytes& data);
// Appends the bytes to the regular file at `path` (never through a link, never waiting on what is
// no regular file: files::openRegularFileForAppending), and with `durably` syncs
// its data before it returns. A failed write is cut off again, so the file ends as it did; a crash
// in the middle may leave a part of the bytes at its end, for a reader that skips an incomplete
// last line. The directory is not synced: the caller syncs it where the file's name is new. On
// failure errno says why.
bool appendToFile(const std::string& path, const Bytes& data, bool durably);


bool syncDirectory(const std::string& directory);

}  // namespace corvane::keychain
