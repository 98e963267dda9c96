#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The 29 keys of a pending lifecycle record, no more and no fewer.
inline constexpr std::array<std::string_view, 29> kPendingRequesterLifecycleKeys{
    "version", "state", "machine_identity_public_key", "secret_unwrap_public_key", "signer_public_key",
    "signer_key_id", "signer_key_fingerprint", "bootstrap_token_id", "tenant_id", "vault_id", "core_base_url",
    "machine_display_name", "setup_mode", "signer_device_id", "setup_artifact_sha256", "requester_claim",
    "requester_claim_sha256", "issued_at_epoch_ms", "expires_at_epoch_ms", "ceremony_nonce", "approved_profiles",
    "consumed_action_authorizations", "requester_runtime_digest", "requester_runtime_manifest_sha256",
    "requester_runtime_release_sequence", "requester_runtime_receipt_carrier_sha256",
    "requester_runtime_receipt_carrier_cdhash", "requester_runtime_receipt_resource_sha256", "vault_pins"};

// Re-verifies a loaded pending record in full at the given time: shape, window, runtime pins, the
// machine identity key (whose raw public key `machinePublicKey` reads from custody when the checks
// reach it), the claim digest, both claim signatures and the invitation's own signature. Every
// failed check throws the generic lifecycle error, silently; the key reader, the base64 and P-256
// decoders and the canonical encoder throw their own errors.
void verifyPendingRequesterLifecycleRecord(const Json& record, std::int64_t nowEpochMs, bool allowExpiredForRecovery,
                                           const std::function<Bytes()>& machinePublicKey);

// Loads the pending record and re-verifies it against the machine identity key in custody;
// returns it as stored. With recovery allowed, a record past its expiry still verifies.
Json pendingRequesterLifecycle(bool allowExpiredForRecovery = false);

// Undoes a pending setup: deletes the machine identity key and stores a vacant record that burns
// the pending setup's artifact until the pending expiry. Only a "setup_pending" record is rolled
// back (else the generic error, and nothing changes); the record is not re-verified.
void rollbackPendingRequesterLifecycle();

}  // namespace corvane
