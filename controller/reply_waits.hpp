#pragma once

#include <cstdint>

namespace corvane::controller {

// The steady-clock deadline `milliseconds` from now for one of the controller's reply waits.
// The waits are the program's constants; a test build alone lets the environment variable
// CORVANE_TEST_CONTROLLER_WAIT_DIVISOR (an integer from 1 to 1000) divide every one of them, so
// that tests of the real program see a silent actuator time out without waiting the full limit.
std::int64_t replyWaitDeadline(std::int64_t milliseconds);

}  // namespace corvane::controller
