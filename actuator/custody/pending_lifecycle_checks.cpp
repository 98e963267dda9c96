/*
 * Decides whether a stored pending record still proves a genuine setup of this machine. Shape,
 * window and members are checked first, then the machine key from custody is compared with the
 * record, and last come the signatures. These form a chain: the signer's key signs the invitation,
 * the invitation's key signs the claim, and the machine key signs the claim with that proof
 * inside. The record's own texts tie each link to the same ceremony, so the comparisons matter as
 * much as the signatures.
 */
#include <set>
#include <string>

#include "actuator/custody/enrollment_claim.hpp"
#include "actuator/custody/pending_lifecycle.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/crypto/p256.hpp"

namespace corvane {

namespace {

void require(bool holds) {
    if (!holds) throw requesterLifecycleAuthenticationError();
}



// An empty object passes, since there is no element of the wrong type.
bool isObjectOf(const Json& value, Json::value_t type) {
    if (!value.is_object()) return false;
    for (const Json& element : value) {
        if (element.type() != type) return false;
    }
    return true;
}

// An empty array passes, as a record without consumed authorizations needs.
bool isArrayOf(const Json& value, Json::value_t type) {
    if (!value.is_array()) return false;
    for (const Json& element : value) {
        if (element.type() != type) return false;
    }
    return true;
}

Bytes decoded(const Json& object, std::string_view key) {
    std::optional<Bytes> bytes = standardBase64Decode(textField(object, key));
    require(bytes.has_value());
    return *bytes;
}

bool sameText(const Json& a, const Json& b, std::string_view key) { return textField(a, key) == textField(b, key); }

// Compared as a whole set, so a proof with an extra member fails like one that lacks a member.
const std::set<std::string> kProofKeys{"key_algorithm", "key_fingerprint", "claim_sha256", "signature"};

// Window. A sum or difference outside 64 bits fails rather than wrapping.
void requireWindow(const Json& record, std::int64_t now, bool allowExpiredForRecovery) {
    const Json& issuedValue = memberOrNull(record, "issued_at_epoch_ms");
    const Json& expiresValue = memberOrNull(record, "expires_at_epoch_ms");
    std::optional<std::int64_t> issuedReading = intValue(&issuedValue);
    std::optional<std::int64_t> expiresReading = intValue(&expiresValue);
    // The integer type is required beside the reading, so a time stored as a floating-point
    // number, such as 1000.0, is refused.
    require(issuedValue.is_number_integer() && expiresValue.is_number_integer() && issuedReading && expiresReading);
    std::int64_t issued = *issuedReading;
    std::int64_t expires = *expiresReading;
    std::int64_t latestIssue = 0;
    std::int64_t lifetime = 0;
    // The issue time may lie ahead of this clock by the skew at most, the limit included: with a
    // skew of 1000 and now at 5000, 6000 passes and 6001 fails.
    require(!__builtin_add_overflow(now, boundaryOperationMaxClockSkewMillis, &latestIssue) && issued <= latestIssue);
    // The expiry itself is already too late: now equal to expires fails. Recovery lifts this check
    // alone; the skew and lifetime limits still apply.
    require(allowExpiredForRecovery || now < expires);
    require(!__builtin_sub_overflow(expires, issued, &lifetime) && lifetime <= setupLifecyclePendingMaxAgeMillis);
}

// Every member the record must carry, of its type: the lists, the runtime pins and the setup's texts.
void requireRecordMembers(const Json& record) {
    require(isObjectOf(memberOrNull(record, "vault_pins"), Json::value_t::object));
    require(isArrayOf(memberOrNull(record, "approved_profiles"), Json::value_t::object));
    require(isArrayOf(memberOrNull(record, "consumed_action_authorizations"), Json::value_t::string));

    require(!textField(record, "requester_runtime_digest").empty());
    require(!textField(record, "requester_runtime_manifest_sha256").empty());
    std::optional<std::int64_t> releaseSequence = intField(record, "requester_runtime_release_sequence");
    // Zero is a valid sequence; a missing or negative one fails.
    require(releaseSequence && *releaseSequence >= 0);
    // A SHA-256 digest in hex has 64 characters, two for each of its 32 bytes; 40 characters stand
    // for 20 bytes.
    require(textField(record, "requester_runtime_receipt_carrier_sha256").size() == 64);
    require(textField(record, "requester_runtime_receipt_carrier_cdhash").size() == 40);
    require(textField(record, "requester_runtime_receipt_resource_sha256").size() == 64);

    // Several of these are later compared with the claim or the invitation, where two empty texts
    // would count as equal; requiring text here keeps such a comparison from passing on nothing.
    for (std::string_view key : {"signer_public_key", "bootstrap_token_id", "signer_device_id", "tenant_id", "vault_id",
                                 "core_base_url", "machine_display_name", "setup_artifact_sha256"}) {
        require(!textField(record, key).empty());
    }
}

// The claim this machine signed for the record's ceremony, tenant, vault and core, by the machine
// key the record names. Gives the claim without its signature.
Json machineSignedClaim(const Json& record, const Json& claim, const Bytes& machineKey) {
    std::optional<Bytes> unwrapKey = standardBase64Decode(textField(record, "secret_unwrap_public_key"));
    require(unwrapKey && !unwrapKey->empty());
    // This digest covers the claim with its signature, so it has to be taken from the whole claim,
    // not from the copy stripped below.
    require(sha256Hex(canonicalJSONData(claim)) == textField(record, "requester_claim_sha256"));

    Json unsignedClaim = claim;
    // A signature cannot cover itself, so its member is taken out before the bytes are rebuilt.
    // The invitation and its proof stay in and are covered by the machine's signature.
    unsignedClaim.erase("signature");
    Bytes machineSignature = decoded(claim, "signature");
    require(textField(unsignedClaim, "type") == kRequesterEnrollmentClaimType);
    // The claim's ceremony_id and the record's ceremony_nonce hold the same value under two names.
    require(textField(unsignedClaim, "ceremony_id") == textField(record, "ceremony_nonce"));
    for (std::string_view key : {"tenant_id", "vault_id", "core_base_url"}) require(sameText(unsignedClaim, record, key));
    const Json& machineIdentity = memberOrNull(unsignedClaim, "machine_identity");
    require(machineIdentity.is_object() &&
            textField(machineIdentity, "public_key") == textField(record, "machine_identity_public_key"));
    require(crypto::mlDsa65Verify(machineKey, canonicalJSONData(unsignedClaim), machineSignature));
    return unsignedClaim;
}

// The invitation the signer device signed for this ceremony, and the invitation key's proof over
// the claim: the chain from the signer to this machine.
void requireInvitationChain(const Json& record, const Json& unsignedClaim) {
    // The invitation key signed the claim with neither the proof nor the machine's signature in
    // it. The signature is already gone from the claim passed in, so only the proof is left to
    // remove.
    Json bareClaim = unsignedClaim;
    bareClaim.erase("invitation_proof");
    const Json& proof = memberOrNull(unsignedClaim, "invitation_proof");
    require(proof.is_object() && keysOf(proof) == kProofKeys);
    require(textField(proof, "key_algorithm") == kInvitationProofKeyAlgorithm);

    const Json& invitation = memberOrNull(unsignedClaim, "invitation");
    require(invitation.is_object());
    // Like the claim's digest, this one includes the signature, so it is computed before the
    // signature is erased.
    require(sha256Hex(canonicalJSONData(invitation)) == textField(unsignedClaim, "invitation_hash"));
    Json unsignedInvitation = invitation;
    unsignedInvitation.erase("signature");
    Bytes invitationSignature = decoded(invitation, "signature");
    // Ties the invitation to this record: an invitation properly signed for another ceremony or by
    // another signer device fails here.
    for (std::string_view key : {"ceremony_nonce", "bootstrap_token_id", "signer_device_id", "signer_public_key"}) {
        require(sameText(unsignedInvitation, record, key));
    }

    Bytes signerKey = decoded(record, "signer_public_key");
    Bytes invitationKey = decoded(unsignedInvitation, "invitation_public_key");
    // The fingerprint is taken over the decoded key bytes, not over their base64 text.
    require(sha256Hex(invitationKey) == textField(proof, "key_fingerprint"));
    Bytes proofSignature = decoded(proof, "signature");
    // Malformed keys and signatures are sorted out here with the decoders' own errors, before any
    // signature is verified; a well-formed signature that does not match gives the generic error
    // below.
    crypto::p256CheckPublicKey(signerKey);
    crypto::p256CheckDerSignature(invitationSignature);
    crypto::p256CheckPublicKey(invitationKey);
    crypto::p256CheckDerSignature(proofSignature);
    Bytes claimBytes = canonicalJSONData(bareClaim);
    Bytes invitationBytes = canonicalJSONData(unsignedInvitation);

    require(crypto::p256VerifyDer(signerKey, invitationBytes, invitationSignature));
    require(sha256Hex(claimBytes) == textField(proof, "claim_sha256"));
    require(crypto::p256VerifyDer(invitationKey, claimBytes, proofSignature));
}

}  // namespace

void verifyPendingRequesterLifecycleRecord(const Json& record, std::int64_t now, bool allowExpiredForRecovery,
                                           const std::function<Bytes()>& machinePublicKey) {
    require(record.is_object());
    require(intField(record, "version") == 1 && textField(record, "state") == "setup_pending");
    // Both sides are sets, so the order of the keys does not matter, but 28 or 30 keys fail just
    // as a renamed one does.
    require(keysOf(record) == std::set<std::string>(kPendingRequesterLifecycleKeys.begin(),
                                                     kPendingRequesterLifecycleKeys.end()));
    requireWindow(record, now, allowExpiredForRecovery);
    requireRecordMembers(record);
    const Json& claim = memberOrNull(record, "requester_claim");
    require(claim.is_object());
    require(!textField(record, "requester_claim_sha256").empty() && !textField(record, "ceremony_nonce").empty());

    // Custody is read only now, after the checks that need nothing but the record. The key it
    // gives must match the record's text, and the claim must name that same text, so the signature
    // is verified with the key this machine really holds.
    Bytes machineKey = machinePublicKey();
    require(standardBase64Encode(machineKey) == textField(record, "machine_identity_public_key"));
    const Json unsignedClaim = machineSignedClaim(record, claim, machineKey);
    requireInvitationChain(record, unsignedClaim);
}

}  // namespace corvane
