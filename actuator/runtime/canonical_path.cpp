/*
 * Checks paths by their characters and, separately, resolves them through the file system; the
 * first returns its input unchanged or throws, the second hands back an optional.
 */
#include "actuator/runtime/canonical_path.hpp"

#include <string_view>

#include "actuator/runtime/admission_error.hpp"
#include "platform/paths/paths.hpp"

namespace corvane {

std::string requesterCanonicalAbsolutePath(const std::string& path) {
    if (!path.starts_with('/') || path == "/" || path.ends_with('/') ||
        path.find('\0') != std::string::npos || path.find("//") != std::string::npos) {
        throw requesterBrowserAdmissionError("path_not_canonical");
    }
    std::string_view rest(path);
    rest.remove_prefix(1);
    // For "/a/../b" the turns see "a", then "..", which throws. The break comes after the check so
    // that the last component is tested too.
    while (true) {
        std::size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        if (component.empty() || component == "." || component == "..") {
            throw requesterBrowserAdmissionError("path_traversal_component");
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return path;
}

std::optional<std::string> requesterPOSIXRealPath(const std::string& path) {
    return paths::realPath(path);
}

}  // namespace corvane
