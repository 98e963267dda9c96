#pragma once

#include <string>

#include "platform/json/json.hpp"

namespace corvane {

// The core request of a browser writeback: exactly capability "browser", method "POST", the job's
// writeback path, an empty query and the body. It names no profile or actor, even on a channel a
// hello identified: the signed revision and the job speak for it.
Json browserWritebackCoreRequest(const std::string& jobID, const Json& body);

}  // namespace corvane
