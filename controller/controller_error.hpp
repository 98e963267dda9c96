#pragma once

#include <string_view>

#include "platform/json/json.hpp"

namespace corvane::controller {

// The controller's refusal to the agent: exactly `authorized` false and one fixed English `error`.
// The texts are the interface the agent host reads; nothing more precise is ever added.
Json controllerError(std::string_view text);

inline constexpr std::string_view kStdioJsonInvalid = "requester controller stdio JSON is invalid";
inline constexpr std::string_view kInterfaceUnsupported = "requester controller interface is unsupported";
inline constexpr std::string_view kPingMalformed = "requester controller ping was malformed";
inline constexpr std::string_view kRequestMalformed = "requester controller request was malformed";
inline constexpr std::string_view kActuatorInterfaceUnavailable = "requester actuator interface was unavailable";
inline constexpr std::string_view kActuatorConnectionFailed = "requester actuator connection failed";
inline constexpr std::string_view kActuatorResponseMalformed = "requester actuator response was malformed";
inline constexpr std::string_view kActuatorResponseTimedOut = "requester actuator response timed out";
inline constexpr std::string_view kActuatorDidNotRespond = "requester actuator did not respond";

}  // namespace corvane::controller
