#pragma once

#include <string>

namespace corvane {

// The textual standard form of a file path: made absolute against the current directory, "." and
// ".." components removed, repeated and trailing slashes dropped. Symbolic links are not resolved
// (that is resolvedFilePath's work); "/.." stays "/".
std::string standardizedFilePath(const std::string& path);

// The standardized parent: "/a/b" gives "/a", "/a" and "/" give "/".
std::string standardizedParentPath(const std::string& path);

// The last component of the standardized path ("" for "/").
std::string lastPathComponent(const std::string& path);

}  // namespace corvane
