#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/unique_fd.hpp"

namespace corvane::paths {

inline constexpr const char* kPathsErrorDomain = "CorvanePaths";
// The one code of the "CorvanePaths" domain.
enum class PathsErrorCode : std::int64_t { directoryUnusable = 1 };

// $HOME when it is absolute, else the user database's home of the effective user.
std::string homeDirectory();

// The application-support directory: $XDG_DATA_HOME/Corvane when XDG_DATA_HOME is absolute, else
// ~/.local/share/Corvane. Not created here.
std::string applicationSupportDirectory();

// The per-user temporary directory: $TMPDIR, else $XDG_RUNTIME_DIR, else <app support>/tmp
// (created 0700). Never /tmp: its sticky, world-writable mode fails the owned-chain checks.
std::string temporaryDirectory();

// Whether a directory may hold this user's private files: trusted when it is a real directory
// (a symbolic link is not followed) owned by the effective user that neither its group nor others
// can write into; absent when nothing is there; untrusted for anything else, or when it cannot be
// examined.
enum class DirectoryTrust { trusted, absent, untrusted };
DirectoryTrust examineDirectory(const std::string& path);

// The same examination through a descriptor: the directory at `path` (relative to `parent`, a
// descriptor from an earlier call, or AT_FDCWD) is opened without following a link in the last
// place and what fstat gives for that descriptor is judged as examineDirectory judges it. A reader
// that then opens files through `fd` reaches them in the very directory examined, and walks the
// long path once instead of once per check. `fd` (an O_PATH descriptor) is open only when trusted.
struct ExaminedDirectory {
    DirectoryTrust trust = DirectoryTrust::untrusted;
    UniqueFd fd;
};
ExaminedDirectory openExaminedDirectory(int parent, const std::string& path);

// Creates the directory and its missing parents (0700); the directory made gets `mode`. An
// existing one is kept as it is and must be trusted (see examineDirectory); its mode is never
// changed. Throws PathsErrorCode::directoryUnusable when it cannot be made or is not trusted.
void ensureDirectory(const std::string& path, mode_t mode);

// The path with every link resolved and "." and ".." taken as the file system has them: what
// realpath(3) answers, none when it fails. The kernel's own name for the file reached, read through
// a descriptor, in three system calls whatever the depth (realpath reads each component's link);
// realpath itself answers whenever that name cannot be had.
std::optional<std::string> realPath(const std::string& path);

// The kernel's name for the file open at `fd` (read through /proc/self/fd): none without /proc, for
// a name too long or outside this process's root, and for a file no longer linked anywhere.
std::optional<std::string> descriptorPath(int fd);

std::string joinPath(const std::string& directory, const std::string& name);

}  // namespace corvane::paths
