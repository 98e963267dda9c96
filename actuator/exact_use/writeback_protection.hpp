#pragma once

#include "platform/json/json.hpp"

namespace corvane {

// Seals a value an authorized action produced (a generated password) into a new protected package
// (version 2, custody mode "blind_value_release") under this Mac's current vault key, spending the
// action's writeback authorization once. Runs on the caller's thread and keeps nothing.
//
// The request is exactly {"plaintext", "plan", "job_id", "execution_payload",
// "observed_browser_context"}. Every check that needs no secret (shape, plan, certificate, epoch,
// wrap authentication) runs before the authorization is spent, so a refused writeback leaves it
// for a corrected retry; from the spending on, a failure leaves it spent. Returns
// {"authorized": true, "protected_package"}. Refusals are "CorvaneExactUse" 17 (shape, plan, no
// active custody), 18 (another vault or epoch), 41 (no matching authorization) and 16 (random
// source); the errors of the state load, certificate and wrap checks, the unwrap and the cipher
// pass through. The vault key and the item key are wiped on every way out.
Json useProtectWriteback(const Json& request);

// The plan a released payload's writer must repeat: the payload's "writeback_plan" with its
// "field_name" taken from the payload (left out when the payload has none). Throws 17 when the
// payload has no plan object.
Json useExpectedWritebackPlan(const Json& payload);

// Every check of useProtectWriteback that needs no secret, for that plan, payload and observed
// browser context, with the same refusals: made before an executor that may generate a value
// starts, so that a writeback that would be refused cannot spend the grant and lose the value.
// Spends nothing.
void useCheckWritebackWithoutSecret(const Json& plan, const Json& payload, const Json& observedContext);

}  // namespace corvane
