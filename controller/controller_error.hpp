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

// The same failures of a call that reached the actuator with an agent's intent, which the actuator
// may have carried to the core: the text says so first, as the reply's reason code does, and then
// what became of the actuator's answer.
inline constexpr std::string_view kIntentActuatorConnectionFailed =
    "the core may have taken this request: the requester actuator connection failed before its answer";
inline constexpr std::string_view kIntentActuatorResponseMalformed =
    "the core may have taken this request: the requester actuator response was malformed";
inline constexpr std::string_view kIntentActuatorResponseTimedOut =
    "the core may have taken this request: the requester actuator response timed out";

}  // namespace corvane::controller
