/*
 * Turns relative waits into absolute deadlines.
 */
#include "controller/reply_waits.hpp"

#include "common/agent_request_limits.hpp"
#include "platform/clock/clock.hpp"

namespace corvane::controller {

std::int64_t replyWaitDeadline(std::int64_t milliseconds) {
    // Adjusted while still a duration; dividing a finished deadline would be meaningless.
    return steadyDeadlineAfterMilliseconds(agentWaitMilliseconds(milliseconds));
}

}  // namespace corvane::controller
