#pragma once

#include <optional>
#include <string>

namespace corvane {

// The path itself when it is absolute and canonical by its characters alone: begins with "/", is
// not "/", has no trailing "/", no NUL, no "//", and no empty, "." or ".." component. Throws the
// admission error ("path_not_canonical" or "path_traversal_component"). Touches no file system.
std::string requesterCanonicalAbsolutePath(const std::string& path);

// realpath(3): every link and "." / ".." resolved; none when it fails (for example a missing path).
std::optional<std::string> requesterPOSIXRealPath(const std::string& path);

}  // namespace corvane
