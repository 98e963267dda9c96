#include "actuator/custody/pending_lifecycle_preparation.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "actuator/custody/enrollment_bootstrap.hpp"
#include "actuator/custody/enrollment_claim.hpp"
#include "actuator/custody/exact_use_state.hpp"
#include "actuator/custody/pending_lifecycle.hpp"
#include "actuator/custody/setup_authorization_error.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "actuator/runtime/runtime_pins.hpp"
#include "platform/clock/clock.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane {

namespace {

const std::set<std::string> kSecretUnwrapKeys{"authorized", "public_key", "key_algorithm", "key_id",
                                              "key_fingerprint", "key_version"};

[[noreturn]] void refuse() { throw requesterLifecycleAuthenticationError(); }

std::optional<Json> loadedRecordOrNone() {
    try {
        return loadRequesterLifecycleRecord(nullptr);
    } catch (...) {
        return std::nullopt;
    }
}

// The unwrap key description that exact-use preparation answered, checked; its decoded key.
std::optional<Bytes> checkedUnwrapKey(const Json& secretUnwrap) {
    if (!secretUnwrap.is_object()) return std::nullopt;
    std::set<std::string> keys;
    for (auto it = secretUnwrap.begin(); it != secretUnwrap.end(); ++it) keys.insert(it.key());
    if (keys != kSecretUnwrapKeys) return std::nullopt;
    if (memberOrNull(secretUnwrap, "authorized") != true) return std::nullopt;
    if (textField(secretUnwrap, "key_algorithm") != corvaneRequesterUnwrapRecipientAlgorithm) return std::nullopt;
    if (intField(secretUnwrap, "key_version") != 1) return std::nullopt;
    std::optional<Bytes> publicKey = standardBase64Decode(textField(secretUnwrap, "public_key"));
    if (!publicKey) return std::nullopt;
    std::string fingerprint = sha256Hex(*publicKey);
    if (textField(secretUnwrap, "key_fingerprint") != fingerprint) return std::nullopt;
    if (textField(secretUnwrap, "key_id") != fingerprint.substr(0, 16)) return std::nullopt;
    return publicKey;
}

Json pendingRecord(const CorvaneRequesterEnrollmentBootstrap& bootstrap, const Bytes& machinePublicKey,
                   const Json& secretUnwrap, const std::string& artifactDigest, const Json& claim,
                   const RequesterMeasuredRuntime& measured, std::int64_t now, std::int64_t expires,
                   const Json& pins) {
    const Json& invitation = bootstrap.invitation;
    Json record{{"version", 1},
                {"state", kRequesterLifecycleStateSetupPending},
                {"machine_identity_public_key", standardBase64Encode(machinePublicKey)},
                {"secret_unwrap_public_key", textField(secretUnwrap, "public_key")},
                {"signer_public_key", textField(invitation, "signer_public_key")},
                {"signer_key_id", textField(invitation, "signing_key_id")},
                {"signer_key_fingerprint", textField(invitation, "signing_key_fingerprint")},
                {"setup_artifact_sha256", artifactDigest},
                {"requester_claim", claim},
                {"requester_claim_sha256", sha256Hex(canonicalJSONData(claim))},
                {"issued_at_epoch_ms", now},
                {"expires_at_epoch_ms", expires},
                {"approved_profiles", Json::array()},
                {"consumed_action_authorizations", Json::array()},
                {"requester_runtime_release_sequence", measured.releaseSequence}};
    for (const auto& [field, value] : requesterRuntimePinFields(measured)) record[field] = value;
    for (const char* key : {"bootstrap_token_id", "tenant_id", "vault_id", "core_base_url", "machine_display_name",
                            "setup_mode", "signer_device_id", "ceremony_nonce"}) {
        record[key] = textField(invitation, key);
    }
    record.update(pins);
    return record;
}

// What the stored custody record says of a new setup with this artifact: the pending lifecycle
// when this very setup is already pending (asked again), else none after clearing a pending one
// that has lapsed. Refuses while this Mac is active, another setup is live, or the artifact was burnt.
std::optional<Json> existingSetupAnswer(const std::string& artifactDigest, const Json& secretUnwrap, std::int64_t now) {
    RequesterCustodyRecordState custody = requesterCustodyRecordState(nullptr);
    if (custody.isInaccessible()) throw requesterSetupAuthorizationError("requester_custody_present_but_unreadable");
    std::optional<Json> stored = custody.readableRecord();
    if (!stored) return std::nullopt;
    std::string state = textField(*stored, "state");
    if (state == kRequesterLifecycleStateActive) refuse();
    if (state == kRequesterLifecycleStateSetupPending) {
        auto claim = stored->find("requester_claim");
        if (textField(*stored, "setup_artifact_sha256") == artifactDigest &&
            textField(*stored, "secret_unwrap_public_key") == textField(secretUnwrap, "public_key") &&
            claim != stored->end() && claim->is_object() && !textField(*stored, "requester_claim_sha256").empty()) {
            return pendingRequesterLifecycle(true);
        }
        if (now < intField(*stored, "expires_at_epoch_ms").value_or(0)) refuse();  // another setup is live
    }
    if (textField(*stored, "consumed_setup_artifact_sha256") == artifactDigest &&
        now < intField(*stored, "consumed_until_epoch_ms").value_or(0)) {
        refuse();  // this artifact was burnt
    }
    if (state == kRequesterLifecycleStateSetupPending) rollbackPendingRequesterLifecycle();
    return std::nullopt;
}

// After a failed setup: the record is left vacant with the artifact burnt until its own expiry. The
// machine key it stored went already, under the locks it was stored under
// (storeRequesterLifecycleRecordWithNewMachineKey); another setup's key is never touched here.
void vacateFailedSetup(const std::string& artifactDigest, std::int64_t artifactExpiry) {
    Json vacant =
        vacantRequesterLifecyclePreservingManifestPin(loadedRecordOrNone(), artifactDigest, artifactExpiry);
    try {
        storeRequesterLifecycleRecordAtomically(vacant, nullptr, std::nullopt);
    } catch (...) {
        // The artifact's own expiry still ends it; the original failure is what the caller needs.
    }
}

// A new machine key in the enclave, the claim it signs, and the pending record holding both,
// stored. Undone by vacateFailedSetup on any failure.
Json createPendingSetup(const CorvaneRequesterEnrollmentBootstrap& bootstrap, const Json& secretUnwrap,
                        const Bytes& unwrapKey, const std::string& artifactDigest,
                        const RequesterMeasuredRuntime& measured,
                        const Json& pins, std::int64_t now) {
    const Json& invitation = bootstrap.invitation;
    try {
        auto machineKey = secure_enclave::MlDsa65EnclaveKey::create();
        std::int64_t invitationExpiry = intField(invitation, "expires_at_epoch_ms").value_or(now);
        std::int64_t expires = std::min(now + setupLifecyclePendingMaxAgeMillis, invitationExpiry);
        Json claim = corvaneBuildRequesterEnrollmentClaim(
            bootstrap, requesterMachineIdentityDescriptor(machineKey.publicKey()),
            requesterSecretUnwrapDescriptor(secretUnwrap, unwrapKey),
            requesterEnrollmentCapabilities(measured.runtimeDigest), requesterEnrollmentRuntime(measured),
            now, expires);
        claim = requesterSignEnrollmentClaim(std::move(claim), machineKey);
        Json record = pendingRecord(bootstrap, machineKey.publicKey(), secretUnwrap, artifactDigest, claim, measured,
                                    now, expires, pins);
        // The key and the record that names it are stored under the lifecycle locks together: a
        // kill between them leaves a key that no record names, which the next start or setup
        // removes.
        storeRequesterLifecycleRecordWithNewMachineKey(record, machineKey.dataRepresentation());
        return record;
    } catch (...) {
        vacateFailedSetup(artifactDigest, intField(invitation, "expires_at_epoch_ms").value_or(now));
        throw;
    }
}

}  // namespace

Json preparePendingRequesterLifecycle(const std::string& authorizationArtifact,
                                      const process::ProcessPin& observedLifecycleClient, const Json& secretUnwrap,
                                      const RequesterPendingSetupSources& sources) {
    CorvaneRequesterEnrollmentBootstrap bootstrap = sources.verifyArtifact(authorizationArtifact, observedLifecycleClient);
    const Json& invitation = bootstrap.invitation;
    std::optional<std::string> digest = corvaneEnrollmentArtifactDigest(authorizationArtifact);
    if (!digest) refuse();
    const std::string artifactDigest = *digest;

    // One setup step of this Mac at a time; the prompt of the artifact check is answered first.
    std::lock_guard setup(requesterSetupMutex());
    std::int64_t now = currentClock().wallMilliseconds();
    if (std::optional<Json> pending = existingSetupAnswer(artifactDigest, secretUnwrap, now)) return std::move(*pending);

    Json pins = requesterVaultKeyPins(loadedRecordOrNone());
    const RequesterMeasuredRuntime measured = sources.measureRuntime();
    if (!secure_enclave::platformCustodyAvailable()) refuse();
    for (const char* key : {"signer_public_key", "signing_key_id", "signing_key_fingerprint"}) {
        if (textField(invitation, key).empty()) refuse();
    }
    std::optional<Bytes> unwrapKey = checkedUnwrapKey(secretUnwrap);
    if (!unwrapKey) refuse();
    return createPendingSetup(bootstrap, secretUnwrap, *unwrapKey, artifactDigest, measured, pins, now);
}

}  // namespace corvane
