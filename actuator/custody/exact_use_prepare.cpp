#include "actuator/custody/exact_use_prepare.hpp"

#include <set>

#include "actuator/custody/enrollment_bootstrap.hpp"
#include "actuator/custody/exact_use_state.hpp"
#include "actuator/custody/interrupted_setup.hpp"
#include "actuator/custody/vault_key_certificates.hpp"
#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/setup_fault_point.hpp"
#include "platform/clock/clock.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane {

namespace {

[[noreturn]] void refusePreparation() { throw exactUseError(CorvaneExactUseError::preparationRefused); }

const std::set<std::string> kRequestKeys{"authorization_artifact", "base_url", "setup_code", "hosted_tenant_id"};

Json keyReply(const Json& state, bool activated) {
    // A state written by this system always holds the three; a missing one answers null.
    auto value = [&](const char* key) { return memberOrNull(state, key); };
    return Json{{"authorized", true},
                {"public_key", value("public_key")},
                {"key_algorithm", corvaneRequesterUnwrapRecipientAlgorithm},
                {"key_id", value("key_id")},
                {"key_fingerprint", value("key_fingerprint")},
                {"key_version", 1},
                {"activated", activated}};
}

[[noreturn]] void refuseHeld(CorvaneExactUseError code, std::int64_t until) {
    throw CorvaneError(kExactUseErrorDomain, static_cast<std::int64_t>(code), utcTimestampText(until));
}

// What the stored state says of a preparation for this artifact: the key reply when this very
// setup already prepared (asked again), else none, with the vault pins a new state keeps. A lapsed
// pending state is vacated; another setup's live one refuses, naming when it ends, and so does
// another setup cut off after its activation (`hold`) while it can still be finished.
std::optional<Json> existingPreparation(const std::string& artifactDigest, std::int64_t now, Json& pins,
                                        const std::optional<RequesterSetupHold>& hold) {
    std::optional<Json> state = loadUseState();
    if (!state) return std::nullopt;
    if (hold && hold->interrupted && hold->artifactDigest != artifactDigest && now < hold->untilEpochMs) {
        refuseHeld(CorvaneExactUseError::preparationHeldByInterruptedSetup, hold->untilEpochMs);
    }
    std::string current = textField(*state, "state");
    std::int64_t expires = useInt(*state, "expires_at_epoch_ms").value_or(0);
    if (current == "vacant") {
        pins = vaultPinsOf(*state);
    } else if (current == "pending" && now >= expires) {
        pins = vaultPinsOf(*state);
        useVacateCustody(state);
    } else if (current == "pending" || current == "active") {
        bool ours = textField(*state, "setup_artifact_sha256") == artifactDigest;
        if (current == "pending" && !ours) refuseHeld(CorvaneExactUseError::preparationHeldByPendingSetup, expires);
        if (!ours || now >= expires) refusePreparation();
        return keyReply(*state, current == "active");
    } else {
        refusePreparation();
    }
    return std::nullopt;
}

// A new unwrap key in the enclave and the pending state that holds it for the invitation's setup.
Json newPendingState(const Json& invitation, const std::string& artifactDigest, const Json& pins) {
    secure_enclave::MlKem768EnclaveKey key = secure_enclave::MlKem768EnclaveKey::create(
        secure_enclave::EnclaveAccessControl::afterFirstUnlockThisDeviceOnly);
    std::string fingerprint = useSHA256(key.publicKey());
    return Json{{"version", 1},
                {"state", "pending"},
                {"key_representation", useEncode(key.dataRepresentation())},
                {"public_key", standardBase64Encode(key.publicKey())},
                {"key_id", fingerprint.substr(0, 16)},
                {"key_fingerprint", fingerprint},
                {"key_version", 1},
                {"setup_artifact_sha256", artifactDigest},
                {"vault_id", textField(invitation, "vault_id")},
                {"tenant_id", textField(invitation, "tenant_id")},
                {"ceremony_nonce", textField(invitation, "ceremony_nonce")},
                {"signer_device_id", textField(invitation, "signer_device_id")},
                {"signer_public_key", textField(invitation, "signer_public_key")},
                {"signer_key_id", textField(invitation, "signing_key_id")},
                {"signer_key_fingerprint", textField(invitation, "signing_key_fingerprint")},
                {"expires_at_epoch_ms", useInt(invitation, "expires_at_epoch_ms").value_or(0)},
                {"vault_pins", pins}};
}

}  // namespace

Json usePrepare(const Json& request, const process::ProcessPin& controller) {
    if (!request.is_object()) refusePreparation();
    std::set<std::string> keys;
    for (auto it = request.begin(); it != request.end(); ++it) keys.insert(it.key());
    std::string artifact = textField(request, "authorization_artifact");
    if (keys != kRequestKeys || artifact.empty()) refusePreparation();

    // The bootstrap is verified (and the device owner asked) before any lock is taken.
    Json invitation = useVerifyBootstrap(artifact, controller);
    std::optional<std::string> artifactDigest = corvaneEnrollmentArtifactDigest(artifact);
    if (!artifactDigest) refusePreparation();

    std::lock_guard setup(requesterSetupMutex());
    // A setup that can no longer be finished stops holding the machine first.
    const std::int64_t now = currentClock().wallMilliseconds();
    rollBackLapsedRequesterSetup(now);
    const std::optional<RequesterSetupHold> hold = requesterSetupHold(now);
    Json reply;
    withExactUseStateLocked([&] {
        Json pins = Json::object();
        if (std::optional<Json> existing = existingPreparation(*artifactDigest, now, pins, hold)) {
            reply = std::move(*existing);
            return;
        }
        Json pending = newPendingState(invitation, *artifactDigest, pins);
        saveUseState(pending);
        reply = keyReply(pending, false);
    });
    setupStepFaultPoint("prepare");
    return reply;
}

}  // namespace corvane
