/*
 * Fills the custody of the current home with made-up records for tests. Most records start in
 * recordPinning, which joins the machine identity key with the pins of a measured runtime;
 * enrolledActiveRecord then adds the enrollment fields, applies changes and checks the result
 * before anything is stored. storeActiveRecord supplies its own pins but takes the same checked
 * path, while the setup-pending and vault-pin setups store smaller records directly. Building a
 * record can itself change custody, because the machine identity key is created when absent.
 */
#include "tests/support/runtime_custody.hpp"

#include <stdexcept>

#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/custody/exact_use_state.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/runtime_measurement.hpp"
#include "actuator/runtime/runtime_pins.hpp"
#include "platform/clock/clock.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane::testing {
namespace {

// The machine identity key in custody, created on first use; its public key as records name it.
std::string machineIdentityPublicKey() {
    // An existing key is restored, so records made one after another in the same home name the
    // same machine. A new key is stored before its public half is returned, so no record names a
    // key that custody lacks.
    if (keyReferenceExists(requesterMachineIdentityKeyReference)) {
        auto key = secure_enclave::MlDsa65EnclaveKey::restore(
            loadKeyRepresentation(requesterMachineIdentityKeyReference, nullptr));
        return standardBase64Encode(key.publicKey());
    }
    auto key = secure_enclave::MlDsa65EnclaveKey::create();
    storeKeyRepresentation(key.dataRepresentation(), requesterMachineIdentityKeyReference);
    return standardBase64Encode(key.publicKey());
}

Json recordPinning(const RequesterMeasuredRuntime& measured, std::string_view state) {
    Json record{{"version", 1}, {"state", state}, {"machine_identity_public_key", machineIdentityPublicKey()}};
    for (const auto& [field, value] : requesterRuntimePinFields(measured)) record[field] = value;
    // Set after the pin fields, so the measurement's own sequence number stands even if the loop
    // wrote a field of this name.
    record["requester_runtime_release_sequence"] = measured.releaseSequence;
    return record;
}

// Plain text serves as the key because this code only encodes and hashes it. A test that needs
// signatures to verify must pass a real public key to activeRecordPinning.
const Bytes& defaultSignerKey() {
    static const Bytes key = bytesOf("signer device key of a test enrollment");
    return key;
}

// The enrollment is laid over the base record and `changes` over both, so a caller can override
// any field, even the state. The check runs last: a change that makes the record ill-formed throws
// std::logic_error before the record can be stored.
Json enrolledActiveRecord(Json record, const Bytes& signerKey, const Json& changes) {
    const Json enrollment{
        {"secret_unwrap_public_key", standardBase64Encode(bytesOf("exact-use unwrap key of a test enrollment"))},
        {"enrollment_authorization_sha256", sha256Hex(std::string_view("enrollment authorization"))},
        {"setup_artifact_sha256", sha256Hex(std::string_view("setup artifact"))},
        {"ceremony_nonce", sha256Hex(std::string_view("ceremony nonce"))},
        {"bootstrap_token_id", "bootstrap-token-1"},
        {"tenant_id", "tenant-1"},
        {"vault_id", "vault-1"},
        {"core_base_url", "https://core.corvane.test"},
        {"requester_claim_sha256", sha256Hex(std::string_view("requester claim"))},
        {"signer_device_id", "signer-device-1"},
        {"signer_public_key", standardBase64Encode(signerKey)},
        {"signer_key_id", "signer-key-1"},
        {"signer_key_fingerprint", sha256Hex(signerKey)},
        {"seeded_machine_id", "seeded-machine-1"},
        {"vault_pins", Json::object()},
        {"created_at_epoch_ms", currentClock().wallMilliseconds()},
        {"approved_profiles", Json::array()},
        {"consumed_action_authorizations", Json::array()},
    };
    record.update(enrollment);
    record.update(changes);
    // The gate's own rules decide what an enrolled Mac holds; a kit record they refuse would make
    // every test built on it test nothing.
    if (!requesterActiveLifecycleRecordIsWellFormed(record)) {
        throw std::logic_error("the active record of the test kit is not well formed");
    }
    return record;
}

}  // namespace

// The values are constant, so tests can compare against them. Most digests have their real
// lengths, 64 characters for SHA-256 and 40 for a cdhash, but the runtime digest is readable text
// and must not be parsed as hexadecimal.
RequesterMeasuredRuntime givenRunningBuildMeasurement() {
    RequesterMeasuredRuntime measured;
    measured.runtimeDigest = "digest-of-the-running-build";
    measured.runtimeManifestSHA256 = std::string(64, 'a');
    measured.releaseSequence = 9;
    measured.receiptBase64 = "cmVjZWlwdA==";
    measured.receiptCarrierSHA256 = std::string(64, 'b');
    measured.receiptCarrierCdhash = std::string(40, 'c');
    measured.receiptResourceSHA256 = std::string(64, 'd');
    return measured;
}

RequesterMeasuredRuntime measuredStagedBuild(const std::string& buildDirectory, const std::string& carrierPath) {
    return requesterMeasuredRuntimeToolchain(buildDirectory, carrierPath,
                                             RequesterRuntimeMeasurementAuthority::stagedCandidate());
}

void storeActiveRecordPinning(const RequesterMeasuredRuntime& measured) {
    storeRequesterLifecycleRecordAtomically(activeRecordPinning(measured, defaultSignerKey()));
}

Json activeRecordPinning(const RequesterMeasuredRuntime& measured, const Bytes& signerKey) {
    return enrolledActiveRecord(recordPinning(measured, "active"), signerKey, Json::object());
}

// Hashing short labels gives pins of the right form without measuring anything; the cdhash is cut
// from 64 to 40 characters. Since `changes` come last, they can replace these pins as well.
Json storeActiveRecord(const Json& changes) {
    Json record{{"version", 1}, {"state", "active"}, {"machine_identity_public_key", machineIdentityPublicKey()},
                {"requester_runtime_digest", sha256Hex(std::string_view("runtime"))},
                {"requester_runtime_manifest_sha256", sha256Hex(std::string_view("runtime manifest"))},
                {"requester_runtime_release_sequence", 0},
                {"requester_runtime_receipt_carrier_sha256", sha256Hex(std::string_view("carrier"))},
                {"requester_runtime_receipt_carrier_cdhash", sha256Hex(std::string_view("cdhash")).substr(0, 40)},
                {"requester_runtime_receipt_resource_sha256", sha256Hex(std::string_view("resource"))}};
    record = enrolledActiveRecord(std::move(record), defaultSignerKey(), changes);
    storeRequesterLifecycleRecordAtomically(record);
    return record;
}

void storeSetupPendingRecordPinning(const RequesterMeasuredRuntime& measured) {
    Json record = recordPinning(measured, "setup_pending");
    // The expiry is 3,600,000 ms after the current clock's wall time: a reading of 1,000,000 gives
    // 4,600,000. No enrollment fields are added, and the check for active records is not run.
    record["expires_at_epoch_ms"] = currentClock().wallMilliseconds() + 3'600'000;
    storeRequesterLifecycleRecordAtomically(record);
}

// The outer key and the inner vault_id name the same vault, and storeCustodyHoldingVaultPins uses
// that name in its exact-use state too, so a change to one belongs in all three.
Json sampleVaultPins() {
    return Json{{"vault-1",
                 {{"vault_id", "vault-1"},
                  {"certificate_sequence", 3},
                  {"vault_key_epoch", 2},
                  {"minimum_accepted_epoch", 1},
                  {"certificate_hash", std::string(64, 'c')},
                  {"signer_key_fingerprint", std::string(64, 'f')}}}};
}

// Bypasses enrolledActiveRecord, so the record has no enrollment fields and is not checked for
// form here. The same pins go into the lifecycle record and the exact-use state, so the two agree
// at the start; a test of disagreement has to alter one afterwards.
void storeCustodyHoldingVaultPins(const Json& pins) {
    storeRequesterLifecycleRecordAtomically(
        Json{{"version", 1}, {"state", "active"}, {"machine_identity_public_key", machineIdentityPublicKey()}, {"vault_pins", pins}});
    // The key representation is encoded text, not the output of a created key, so this state suits
    // tests that read the pins and not ones that unwrap with the key.
    saveUseState(Json{{"version", 1},
                      {"state", "active"},
                      {"vault_id", "vault-1"},
                      {"key_representation", useEncode(bytesOf("unwrap key"))},
                      {"vault_pins", pins}});
}

}  // namespace corvane::testing
