#pragma once

// The reply half of the core's HTTP JSON client (http_json.hpp), apart from the transfer so that
// it can be exercised without a network.

#include <string>

#include "actuator/core_channel/http_json.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// What one reply of the core means: the reply object for a 2xx status with a JSON object body;
// "CorvaneRequesterRuntime" 'answer lost' for a 2xx whose body is no JSON object (the core took
// the request, and what it answered cannot be known); otherwise an error whose code is the status
// and whose description is the core's "error" text of a 4xx reply, dropped when it echoes a
// credential of `headers`.
Json requesterRuntimeHTTPReply(long status, const std::string& replyBytes, const HTTPHeaders& headers);

}  // namespace corvane
