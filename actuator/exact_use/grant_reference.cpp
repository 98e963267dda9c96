/*
 * Turns a JSON grant reference into the value the ledger compares, rejecting nothing itself: a
 * missing digest becomes an empty text, which matches no pending entry because registered digests
 * have 64 characters.
 */
#include "actuator/exact_use/grant_reference.hpp"

#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

ExactUseGrantReference ExactUseGrantReference::fromJson(const Json& reference) {
    return ExactUseGrantReference{
        textField(reference, "proof_sha256"),
        textField(reference, "request_nonce"),
        textField(reference, "helper_session_epoch"),
        intField(reference, "profile_store_generation").value_or(0),
        textField(reference, "profile_store_sha256"),
        intField(reference, "pending_expires_at_epoch_ms").value_or(0),
    };
}

}  // namespace corvane
