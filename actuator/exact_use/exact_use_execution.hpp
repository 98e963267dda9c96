#pragma once

#include "platform/json/json.hpp"

namespace corvane {

// Runs one exact-use delivery job that a delivery-job poller took from the core: the browser
// executor against the in-app browser, or a run-bundle command with its secrets in its
// environment. The job is {"job_id", "payload"}, the payload already authorized (exact-use proof
// and open requests added). Every check that needs no secret runs before the grant is consumed;
// after that the grant stays spent whatever happens. The secret never appears in a reply.
//
// Thread contract: stateless; runs on the calling poller's thread and blocks it while the child
// runs. The grant and writeback ledgers guard themselves; no lock is held across the child.

// The poller's entry: the reply of useExecute, or the generic lifecycle error. A specific failure
// is logged once at stage "browser_action_not_delivered" as "exact_use_execute_<domain>#<code>"
// and never reaches the caller. Without platform custody it refuses at once, unlogged.
Json executeExactUse(const Json& job);

// The reply ({"authorized": true, "details", [protected_package]}) or the specific error of the
// step that failed.
Json useExecute(const Json& job);

}  // namespace corvane
