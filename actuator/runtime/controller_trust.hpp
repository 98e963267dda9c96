#pragma once

#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace corvane {

// The two signing identifiers a genuine controller carries: release and development builds.
inline constexpr std::string_view requesterControllerReleaseIdentifier = "app.corvane.requester.controller";
inline constexpr std::string_view requesterControllerDevelopmentIdentifier = "app.corvane.requester.controller.dev";

// True when the executable at `path` (symbolic links resolved) carries a valid signature of the
// maker's team with one of the two controller identifiers and a designated requirement naming that
// identifier and "anchor apple generic". Never throws, never logs; every failed condition is false.
bool requesterControllerCodeSignatureIsTrusted(const std::string& path);

// The same test over a signing identity record already read.
bool requesterControllerSigningIdentityIsTrusted(const Json& identity);

}  // namespace corvane
