#pragma once

#include <cstdint>

namespace corvane::controller {

// The steady-clock deadline `milliseconds` from now for one of the controller's reply waits.
// The waits are the program's constants, divided in a test build as agentWaitMilliseconds says.
std::int64_t replyWaitDeadline(std::int64_t milliseconds);

}  // namespace corvane::controller
