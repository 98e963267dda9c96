/*
 * Turns a connect intent into the signed enrollment body for the core, and computes the machine
 * key fingerprint that the proof builders also use. The body is built in stages: the intent is
 * checked, the peer is observed to get its guard, and the identity fields are drawn from that
 * guard. A registration is then signed, placed in the metadata and wrapped by the outer body,
 * which repeats many of the same values. The last fingerprint is process-wide state behind a
 * mutex.
 */
#include "actuator/core_channel/local_channel_registration.hpp"

#include <mutex>
#include <optional>
#include <string_view>

#include "actuator/core_channel/caller_chain.hpp"
#include "actuator/core_channel/machine_identity_signature.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "platform/clock/clock.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane {

namespace {

// The key id is this many leading digits of the key fingerprint.
constexpr std::size_t kKeyIdDigits = 16;

void require(bool condition) {
    if (!condition) throw requesterLifecycleAuthenticationError();
}

}  // namespace

std::string machineKeyFingerprint(const Json& lifecycle) {
    // Every core request's proof names the key, and the key changes only with a new enrollment:
    // the last key's fingerprint is kept by its text, so a request compares the text in place
    // rather than copy, decode and hash a few kilobytes each time.
    struct KeptFingerprint {
        // Guards both strings below, which must change together: a key text paired with another
        // key's fingerprint would be returned as a match.
        std::mutex lock;
        std::string keyText;
        std::string fingerprint;
    };
    // Never destroyed: pool threads may still ask while the process exits.
    static auto* const kept = new KeptFingerprint;
    const std::string_view keyText = textFieldView(lifecycle, "machine_identity_public_key");
    {
        std::lock_guard<std::mutex> guard(kept->lock);
        // An empty fingerprint marks that nothing is kept yet; without that test an empty key text
        // would match the initial empty keyText and return no digest.
        if (!kept->fingerprint.empty() && kept->keyText == keyText) return kept->fingerprint;
    }
    // Decoding and hashing run without the lock, so two threads may both compute the value for a
    // new key; each then stores a consistent pair and the last one stays.
    std::optional<Bytes> publicKey = standardBase64Decode(keyText);
    std::string fingerprint = sha256Hex(publicKey.value_or(Bytes{}));
    std::lock_guard<std::mutex> guard(kept->lock);
    kept->keyText.assign(keyText);
    kept->fingerprint = fingerprint;
    return fingerprint;
}

Json requesterProfileEnrollmentBody(const Json& intent, const PeerIdentity& peer, const Json& lifecycle) {
    const std::string profileId = textField(intent, "client_profile_id");
    require(!profileId.empty() && textField(intent, "local_channel_actor_id").empty());
    const Json& payload = memberOrNull(intent, "payload");
    require(payload.is_object());
    // One unlisted key refuses the whole intent. requested_app_identifier is listed, but its value
    // is not read here; the guard supplies the identifier.
    for (const std::string& key : keysOf(payload)) require(setContains(kConnectIntentPayloadKeys, key));

    std::optional<Json> guard = observedCallerGuard(peer, profileId, Json::object(), true);
    require(guard.has_value());
    const std::string appIdentifier = textField(memberOrNull(*guard, "stable_macos_signing_identity"), "identifier");
    const std::string executablePath = textField(*guard, "stable_executable_realpath");
    const std::string displayName = textField(payload, "requested_display_name");
    require(!displayName.empty() && !executablePath.empty());

    const Json& requestedMetadata = memberOrNull(payload, "requested_metadata");
    Json metadata = requestedMetadata.is_object() ? requestedMetadata : Json::object();
    // Set after the app's metadata is copied, so these entries replace whatever the app put under
    // the same keys.
    metadata["native_caller_guard"] = *guard;
    metadata["native_core_base_url"] = textField(lifecycle, "core_base_url");

    const std::string fingerprint = machineKeyFingerprint(lifecycle);
    Json registration{
        {"type", kLocalChannelRegistrationType},
        {"version", 1},
        {"seeded_machine_id", textField(lifecycle, "seeded_machine_id")},
        {"machine_key_fingerprint", fingerprint},
        {"local_channel_actor_profile_id", profileId},
        {"requested_display_name", displayName},
        {"requested_app_identifier", appIdentifier},
        {"requested_platform", "macos"},
        {"requested_executable_path", executablePath},
        {"requested_code_signing_identity", appIdentifier},
        {"issued_at_epoch_ms", currentClock().wallMilliseconds()},
        {"nonce", randomNonceHex(16)},
    };
    // The proof is a copy, so the signature covers the registration as it stood, without the two
    // signature members added here.
    Json proof = registration;
    proof["signature"] = standardBase64Encode(requesterMachineIdentitySignature(canonicalJSONData(registration)));
    proof["signature_algorithm"] = kMachineIdentitySignatureAlgorithm;
    metadata["local_channel_registration_proof"] = std::move(proof);

    const Json& tags = memberOrNull(payload, "requested_tags");
    // key_id is the first 16 of the fingerprint's 64 digits. An absent note or profile goes out as
    // JSON null, while tags that are not an array become an empty one.
    return Json{
        {"client_profile_id", profileId},
        {"requested_display_name", displayName},
        {"requested_note", memberOrNull(payload, "requested_note")},
        {"requested_profile", memberOrNull(payload, "requested_profile")},
        {"requested_tags", tags.is_array() ? tags : Json::array()},
        {"requested_metadata", std::move(metadata)},
        {"requested_app_identifier", appIdentifier},
        {"requested_platform", "macos"},
        {"requested_executable_path", executablePath},
        {"requested_code_signing_identity", appIdentifier},
        {"client_public_key", textField(lifecycle, "machine_identity_public_key")},
        {"key_algorithm", kMachineIdentitySignatureAlgorithm},
        {"key_id", fingerprint.substr(0, kKeyIdDigits)},
        {"request_enrollment", true},
        {"display_metadata_refresh_only", false},
    };
}

}  // namespace corvane
