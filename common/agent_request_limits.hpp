#pragma once

// How long an agent's request may take on each side of the controller's connection, shared by the
// actuator (which ends its work on the request within these limits) and the controller (which
// waits for the actuator's answer a little longer than that). The controller therefore never tells
// an agent that a request failed while the actuator may still carry it to the core: by the time it
// stops waiting, the actuator has answered, with "the core may have taken this request" where the
// request went out and its answer did not come back.

#include <cstdint>

namespace corvane {

// Every exchange with the core that one relayed agent request needs (a new machine session, the
// request, and once more under a new session after a 401) ends within this much time; an exchange
// still running then is cut off. One exchange alone may take 35 s (the HTTP client's transfer
// limit), so a slow core still gets through, and a little more leaves room for a session opened
// first on a fast one.
inline constexpr std::int64_t kAgentRelayLimitMilliseconds = 40'000;

// A browser secret action waits this long for the browser's outcome once the grant is delivered:
// the browser worker's own action deadline (30 s) and an observation held back (6 s) fit in it.
inline constexpr std::int64_t kBrowserActionOutcomeWaitMilliseconds = 40'000;

// A browser secret action in all: the grant request to the core, then the browser's outcome (or,
// where the browser cannot take the grant, the report of that to the core, under the same limit
// as a relay).
inline constexpr std::int64_t kAgentBrowserActionLimitMilliseconds =
    kAgentRelayLimitMilliseconds + kBrowserActionOutcomeWaitMilliseconds;

// What the controller waits beyond the actuator's own limit: the actuator's local work around the
// exchanges (reading the lifecycle record, signing the request proof) and the two XPC hops, which
// take milliseconds on an idle machine and a few seconds on a loaded one.
inline constexpr std::int64_t kAgentReplyMarginMilliseconds = 5'000;

// One of the limits above (or another wait of the controller), as the running build keeps it. A
// test build alone lets the environment variable CORVANE_TEST_AGENT_WAIT_DIVISOR (an integer from
// 1 to 1000) divide every one of them, in the actuator and the controller alike, so that tests of
// the real programs see a slow core or a silent actuator without waiting the full limits, and the
// limits keep their order.
std::int64_t agentWaitMilliseconds(std::int64_t milliseconds);

}  // namespace corvane
