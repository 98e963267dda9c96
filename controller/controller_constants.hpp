#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/agent_request_limits.hpp"
#include "platform/xpc/frame.hpp"

namespace corvane::controller {

// The actuator's service, dialled by both modes.
inline constexpr std::string_view actuatorMachServiceName = "app.corvane.requester.actuator";

// The two browser secret actions: the actuator holds them for up to 40 s waiting on the browser's
// outcome after its exchange with the core, so they get the long reply wait. The actuator holds
// the same two paths for its own routing.
inline constexpr std::array<std::string_view, 2> requesterControllerBrowserLanePaths = {
    "/v1/vault/secret-actions/browser-password", "/v1/vault/secret-actions/browser-capture-secret"};

// Largest enrollment request read from the inherited descriptor, in bytes: the lifecycle frame
// the actuator accepts.
inline constexpr std::size_t maxFrameBytes = 1'048'576;

// Longest stdin line the bridge takes, in bytes. An intent reaches the actuator inside one service
// frame, so no intent larger than the frame cap can be accepted there; the headroom covers the
// line's own envelope ("version", "interface", "request") and escapes that the frame's writer
// spells shorter. A longer line is refused without being held in memory.
inline constexpr std::size_t maxStdioLineBytes = xpc::kXpcMaximumFrameBytes + 64 * 1024;

// Reply waits, in milliseconds: how long the agent waits before it is told the actuator did not
// answer. The actuator ends its own work on an agent's request within its limit (an ordinary
// request: every exchange with the core; a browser secret action: the grant and the browser's
// outcome) and answers then; the controller waits that long and a margin more, so it never stops
// waiting while the actuator may still carry the request to the core.
inline constexpr std::int64_t kReplyWaitMilliseconds = kAgentRelayLimitMilliseconds + kAgentReplyMarginMilliseconds;
// A ping is answered from the actuator's own state, without the core: 15 s reports a stuck actuator
// soon and still lets a loaded one answer.
inline constexpr std::int64_t kPingReplyWaitMilliseconds = 15'000;
inline constexpr std::int64_t kBrowserLaneReplyWaitMilliseconds =
    kAgentBrowserActionLimitMilliseconds + kAgentReplyMarginMilliseconds;

// Lifecycle step waits, in milliseconds. Prepare, activate and finalize are local custody work
// (key creation, record writes) with at most a short exchange with the core: a minute each.
// Enrollment asks the device owner to approve, which waits on a person, and then talks to the
// core: eleven minutes.
inline constexpr std::int64_t kPrepareWaitMilliseconds = 60'000;
inline constexpr std::int64_t kEnrollWaitMilliseconds = 660'000;
inline constexpr std::int64_t kActivateWaitMilliseconds = 60'000;
inline constexpr std::int64_t kFinalizeWaitMilliseconds = 60'000;

}  // namespace corvane::controller
