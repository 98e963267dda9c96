/*
 * Builds the claim that answers an invitation and has two keys vouch for it. Small functions shape
 * the key descriptors, capabilities and runtime values as JSON; the builder joins the parts it is
 * given with the invitation's own texts and adds a proof made with the invitation key. The machine
 * key signs last, over the claim and the proof together. That order is binding: a claim edited
 * after the builder no longer matches its proof, and one edited after the machine's signature
 * matches neither.
 */
#include "actuator/custody/enrollment_claim.hpp"

#include "actuator/foundation/record_utilities.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {

// Id and fingerprint come from the same hash: the id is its first 16 characters, so both change
// when the key does.
Json requesterMachineIdentityDescriptor(const Bytes& machinePublicKey) {
    std::string fingerprint = sha256Hex(machinePublicKey);
    return Json{{"public_key", standardBase64Encode(machinePublicKey)},
                {"key_algorithm", kRequesterMachineIdentityKeyAlgorithm},
                {"key_id", fingerprint.substr(0, 16)},
                {"key_fingerprint", fingerprint},
                {"key_version", 1}};
}

// `unwrapPublicKey` must be the decoded form of the description's `public_key`; the two are not
// compared here, and a mismatched pair would give a fingerprint of another key.
Json requesterSecretUnwrapDescriptor(const Json& secretUnwrap, const Bytes& unwrapPublicKey) {
    return Json{{"public_key", textField(secretUnwrap, "public_key")},
                {"key_algorithm", textField(secretUnwrap, "key_algorithm")},
                {"key_id", textField(secretUnwrap, "key_id")},
                {"key_fingerprint", sha256Hex(unwrapPublicKey)},
                {"key_version", 1}};
}

// Nothing is probed here: all values but the digest are constants. The digest is copied untrimmed,
// whereas requesterEnrollmentRuntime trims its own, so the two agree only if the caller passes
// trimmed text.
Json requesterEnrollmentCapabilities(std::string_view runtimeDigest) {
    return Json{{"macos_secure_enclave",
                 {{"status", "enabled"},
                  {"probe_status", "available"},
                  {"available", true},
                  {"signer_backend", "macos_secure_enclave"},
                  {"key_algorithm", kRequesterMachineIdentityKeyAlgorithm}}},
                {"requester_local_delivery",
                 {{"platform", "macos"},
                  {"browser_actuator_capability", "codex_in_app_browser"},
                  {"requester_runtime_digest", std::string(runtimeDigest)}}}};
}

// Trimming comes before hashing, so a receipt text with a trailing newline gets the same digest as
// one without.
Json requesterEnrollmentRuntime(const RequesterMeasuredRuntime& measuredRuntime) {
    return Json{{"runtime_digest", text::trimWhitespaceAndNewlines(measuredRuntime.runtimeDigest)},
                {"runtime_manifest_sha256", text::trimWhitespaceAndNewlines(measuredRuntime.runtimeManifestSHA256)},
                {"release_sequence", measuredRuntime.releaseSequence},
                {"receipt_sha256", sha256Hex(text::trimWhitespaceAndNewlines(measuredRuntime.receiptBase64))}};
}

Json corvaneBuildRequesterEnrollmentClaim(const CorvaneRequesterEnrollmentBootstrap& bootstrap,
                                          const Json& machineIdentity, const Json& secretUnwrap,
                                          const Json& requestedMetadata, const Json& requesterRuntime,
                                          std::int64_t issuedAtEpochMs, std::int64_t expiresAtEpochMs) {
    const Json& invitation = bootstrap.invitation;
    // A missing member is passed on as null instead of being dereferenced; an invitation that came
    // through the parser has the five members read here.
    auto invitationText = [&](std::string_view key) {
        auto it = invitation.find(key);
        return corvaneEnrollmentText(it == invitation.end() ? nullptr : &*it);
    };
    // The invitation hash covers the received form, signature included, while the single texts
    // come from the unsigned copy. Null and empty members are written out because they are part of
    // the signed bytes; dropping one would change the hash.
    Json claim{
        {"type", kRequesterEnrollmentClaimType},
        {"version", 1},
        {"ceremony_id", invitationText("ceremony_nonce")},
        {"invitation_hash", corvaneEnrollmentSHA256(corvaneEnrollmentCanonicalData(bootstrap.signedInvitation))},
        {"invitation", bootstrap.signedInvitation},
        {"tenant_id", invitationText("tenant_id")},
        {"vault_id", invitationText("vault_id")},
        {"core_base_url", invitationText("core_base_url")},
        {"machine_display_name", invitationText("machine_display_name")},
        {"machine_identity", machineIdentity},
        {"secret_unwrap", secretUnwrap},
        {"requested_note", nullptr},
        {"requested_profile", nullptr},
        {"requested_tags", Json::array()},
        {"requested_metadata", requestedMetadata},
        {"requester_runtime", requesterRuntime},
        {"issued_at_epoch_ms", issuedAtEpochMs},
        {"expires_at_epoch_ms", expiresAtEpochMs},
    };
    // Encoded once, before the proof is added, so the hash and the signature speak of the same
    // bytes. To recompute them, `invitation_proof` and the later `signature` have to be taken out
    // first.
    Bytes claimBytes = corvaneEnrollmentCanonicalData(claim);
    Bytes signature = bootstrap.invitationPrivateKey.signDer(claimBytes);
    claim["invitation_proof"] = Json{{"key_algorithm", kInvitationProofKeyAlgorithm},
                                     {"key_fingerprint", corvaneEnrollmentSHA256(bootstrap.invitationPublicKey)},
                                     {"claim_sha256", corvaneEnrollmentSHA256(claimBytes)},
                                     {"signature", standardBase64Encode(signature)}};
    return claim;
}

Json requesterSignEnrollmentClaim(Json claim, const secure_enclave::MlDsa65EnclaveKey& machineKey) {
    // Erasing first lets a claim that is already signed be signed again over the same content;
    // where there is no signature this does nothing. The claim is a by-value copy, so the caller's
    // stays as it was.
    claim.erase("signature");
    // The proof is part of these bytes, so it must be in place already; adding it afterwards would
    // break this signature.
    Bytes signature = machineKey.sign(canonicalJSONData(claim));
    claim["signature"] = standardBase64Encode(signature);
    return claim;
}

}  // namespace corvane
