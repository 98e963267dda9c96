/*
 * Decides whether a loaded record has the complete shape of an active lifecycle record. It checks
 * version and state, then the exact key set, then the individual fields, and stops at the first
 * failure. Apart from the signer key, whose hash is computed and compared, it looks at presence,
 * type, length or range, not at whether values are genuine. It reads only its argument and changes
 * nothing.
 */
#include <set>
#include <string>

#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

namespace {

// The flag picks object or array, and the elements must all have the given type. An empty
// container passes, so a record without pins, profiles or consumed authorizations is still well
// formed.
bool containerOf(const Json& value, bool object, Json::value_t type) {
    if (object ? !value.is_object() : !value.is_array()) return false;
    for (const Json& element : value) {
        if (element.type() != type) return false;
    }
    return true;
}

}  // namespace

bool requesterActiveLifecycleRecordIsWellFormed(const Json& record) {
    if (!record.is_object()) return false;
    if (intField(record, "version") != 1 || textField(record, "state") != "active") return false;
    std::set<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.insert(it.key());
    // Set equality refuses a missing key and an unknown one alike, so a new field must also be
    // added to the shared key list.
    if (keys != std::set<std::string>(kActiveRequesterLifecycleKeys.begin(), kActiveRequesterLifecycleKeys.end())) {
        return false;
    }
    auto present = [&](std::string_view key) { return !textField(record, key).empty(); };
    for (std::string_view key :
         {"machine_identity_public_key", "secret_unwrap_public_key", "enrollment_authorization_sha256",
          "setup_artifact_sha256", "ceremony_nonce", "bootstrap_token_id", "tenant_id", "vault_id", "core_base_url",
          "requester_claim_sha256", "signer_device_id"}) {
        if (!present(key)) return false;
    }
    // The fingerprint is recomputed from the decoded key bytes, not from the base64 text, so
    // neither field can change without the other.
    std::optional<Bytes> signerKey = standardBase64Decode(textField(record, "signer_public_key"));
    if (!signerKey || sha256Hex(*signerKey) != textField(record, "signer_key_fingerprint")) return false;
    for (std::string_view key : {"signer_key_id", "signer_key_fingerprint", "seeded_machine_id"}) {
        if (!present(key)) return false;
    }
    if (!containerOf(memberOrNull(record, "vault_pins"), true, Json::value_t::object)) return false;
    if (!containerOf(memberOrNull(record, "approved_profiles"), false, Json::value_t::object)) return false;
    if (!containerOf(memberOrNull(record, "consumed_action_authorizations"), false, Json::value_t::string)) return false;
    if (!present("requester_runtime_digest") || !present("requester_runtime_manifest_sha256")) return false;
    // Lengths only: the digests' characters are the self-check's business, not the gate's.
    std::optional<std::int64_t> releaseSequence = intField(record, "requester_runtime_release_sequence");
    // Zero is a valid sequence; a missing or negative one is not.
    if (!releaseSequence || *releaseSequence < 0) return false;
    if (textField(record, "requester_runtime_receipt_carrier_sha256").size() != 64) return false;
    if (textField(record, "requester_runtime_receipt_carrier_cdhash").size() != 40) return false;
    if (textField(record, "requester_runtime_receipt_resource_sha256").size() != 64) return false;
    return intField(record, "created_at_epoch_ms").has_value();
}

}  // namespace corvane
