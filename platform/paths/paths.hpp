#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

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

// Creates the directory and its missing parents; the last component gets `mode`. Throws
// PathsErrorCode::directoryUnusable when it cannot be made or is not a directory.
void ensureDirectory(const std::string& path, mode_t mode);

std::string joinPath(const std::string& directory, const std::string& name);

}  // namespace corvane::paths
