#pragma once

// The agent's answer for a request that may have reached the core although no answer of the core
// came back: the request went out and the connection died, or the core did not answer in time, or
// the actuator carrying it did not answer. It is not a refusal: the core may have acted on the
// request (queued a run, stored a value), so asking again may do it twice. The agent is told not to
// retry it and to ask the core what became of it instead. (The core's id of a request comes only
// in its answer, so none is known when this answer is given.)
// Built by the actuator for its relay and by the controller for an actuator that went silent.

#include <string_view>

#include "platform/json/json.hpp"

namespace corvane {

inline constexpr std::string_view kRequestOutcomeUnknownReasonCode = "core_may_have_taken_request";
inline constexpr std::string_view kRequestOutcomeUnknownError =
    "the core may have taken this request: its answer did not arrive";

// {authorized: false, error, reason_code: kRequestOutcomeUnknownReasonCode, retryable: false}.
Json requestOutcomeUnknownReply(std::string_view error = kRequestOutcomeUnknownError);

}  // namespace corvane
