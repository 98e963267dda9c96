#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "platform/json/json.hpp"

namespace corvane {

// The 27 keys of an active lifecycle record, no more and no fewer.
inline constexpr std::array<std::string_view, 27> kActiveRequesterLifecycleKeys{
    "version", "state", "machine_identity_public_key", "secret_unwrap_public_key",
    "enrollment_authorization_sha256", "setup_artifact_sha256", "ceremony_nonce", "bootstrap_token_id", "tenant_id",
    "vault_id", "core_base_url", "requester_claim_sha256", "signer_device_id", "signer_public_key", "signer_key_id",
    "signer_key_fingerprint", "seeded_machine_id", "vault_pins", "created_at_epoch_ms", "approved_profiles",
    "consumed_action_authorizations", "requester_runtime_digest", "requester_runtime_manifest_sha256",
    "requester_runtime_release_sequence", "requester_runtime_receipt_carrier_sha256",
    "requester_runtime_receipt_carrier_cdhash", "requester_runtime_receipt_resource_sha256"};

// A complete, well-formed active record: version, state, the exact key set, then each field's
// rule. The machine key in custody is not looked at here.
bool requesterActiveLifecycleRecordIsWellFormed(const Json& record);

// The gate of every use of the enrolled Mac: loads the record afresh, checks it, and proves that
// the machine identity key it names is in custody and opens. Returns the record as loaded; any
// failure is the generic lifecycle error, whatever its cause. Nothing is written; only that the
// verified payload object last checked was well formed is remembered (a new record is checked in
// full).
// Must not be called while the lifecycle lock is held.
Json activeRequesterLifecycle();
// The same gate, the record shared instead of copied, for a caller that only looks at it.
std::shared_ptr<const Json> sharedActiveRequesterLifecycle();

}  // namespace corvane
