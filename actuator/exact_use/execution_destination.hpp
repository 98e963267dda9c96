#pragma once

#include <cstdint>
#include <string>

#include "platform/json/json.hpp"

namespace corvane {

// Where an exact-use delivery is executed. Both operations are stateless and run on the caller's
// thread; the only thing they touch is the controller profile's DevToolsActivePort file.


// Errors of reading the port file, in the file-reading domain the callers pass on unchanged.
inline constexpr const char* kFileReadErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::int64_t kFileReadNoSuchFile = 260;
inline constexpr std::int64_t kFileReadNoPermission = 257;
inline constexpr std::int64_t kFileReadUnknown = 256;
inline constexpr std::int64_t kFileReadInapplicableEncoding = 261;

// The browser writes a port and a path of a few dozen bytes; 4 KiB is far above any real file and
// keeps a planted large file from costing the actuator memory.
inline constexpr std::size_t kDevToolsActivePortMaximumBytes = 4096;

inline constexpr std::string_view kDevToolsControllerProfileDirectoryName = "DevTools Chrome Profile";
inline constexpr std::string_view kDevToolsActivePortFileName = "DevToolsActivePort";
inline constexpr std::string_view kCodexInAppBrowserDriver = "codex_in_app_browser";

// The payload's values under the 24 destination keys, in list order; absent and null keys are
// left out and no other key is ever copied. Never throws.
Json corvaneExactUseExecutionDestination(const Json& payload);

// The controller profile directory: "<application support>/DevTools Chrome Profile", standardized.
std::string corvaneBrowserControllerProfilePath();

// {"controller_profile", "resolved_cdp_endpoint"} of the DevTools endpoint of the controller
// profile, for a Codex in-app browser delivery. Throws "CorvaneExactUseDestination" 1 for another
// driver or capability and for a port file whose content is not a port and a browser path; a
// file that cannot be read (missing, a link, not a regular file, over 4 KiB, not UTF-8) throws in
// the file-reading domain. The file is read afresh on every call.
Json corvaneResolvedBrowserControllerDestination(const Json& payload);

}  // namespace corvane
