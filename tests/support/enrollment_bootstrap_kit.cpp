/*
 * Builds a setup artifact in layers: the invitation, a signed copy of it, the envelope that adds
 * the invitation's private key, and the base64 text. Each layer is rebuilt from the public fields
 * on every call, so a changed field shows in the next result. Only the last signature is
 * remembered.
 */
#include "tests/support/enrollment_bootstrap_kit.hpp"

#include "actuator/foundation/record_utilities.hpp"
#include "platform/clock/clock.hpp"

namespace corvane::testing {

EnrollmentBootstrapKit::EnrollmentBootstrapKit(std::string setupMode)
    : signerKey(crypto::P256PrivateKey::generate()), invitationKey(crypto::P256PrivateKey::generate()) {
    // Read once, so that expiry is exactly 300000 ms after issue.
    std::int64_t now = currentClock().wallMilliseconds();
    invitation = Json{
        {"type", "corvane.requester_enrollment_invitation.v1"},
        {"version", 1},
        {"bootstrap_token_id", "bt_" + hexEncode(useRandom(8))},
        {"core_base_url", "https://core.corvane.test/api/"},
        {"vault_id", "vault_" + hexEncode(useRandom(6))},
        {"tenant_id", "tenant_kit"},
        {"machine_display_name", "Kit Mac"},
        {"setup_mode", setupMode},
        {"signer_device_id", "device_signer_kit"},
        {"ceremony_nonce", hexEncode(useRandom(16))},
        {"issued_at_epoch_ms", now},
        {"expires_at_epoch_ms", now + kDefaultLifetimeMs},
        {"invitation_public_key", standardBase64Encode(invitationKey.publicKeyX963())},
    };
    // Must follow the assignment above, which replaces the whole object; it adds the last three of
    // the 16 keys.
    useSignerPublicKey(signerKey);
}

// Changes only what the invitation claims: signing still uses signerKey, so passing another key
// makes the two disagree. The key id is the first 16 of the fingerprint's 64 hexadecimal digits.
void EnrollmentBootstrapKit::useSignerPublicKey(const crypto::P256PrivateKey& key) {
    Bytes publicKey = key.publicKeyX963();
    std::string fingerprint = sha256Hex(publicKey);
    invitation["signer_public_key"] = standardBase64Encode(publicKey);
    invitation["signing_key_fingerprint"] = fingerprint;
    invitation["signing_key_id"] = fingerprint.substr(0, 16);
}

Json EnrollmentBootstrapKit::signedInvitation() const {
    Json signedValue = invitation;
    if (!omitSignature) {
        Bytes message = signOverEscapedSlashes ? bytesOf(sortedKeysJSONText(invitation)) : canonicalJSONData(invitation);
        // ECDSA signatures are randomised: the same message keeps its signature, so asking twice
        // gives the same artifact.
        Bytes signedFor = signerKey.publicKeyX963();
        // Key and message together identify the signature, so changing either one makes a new one.
        signedFor.insert(signedFor.end(), message.begin(), message.end());
        if (!lastSignature_ || lastSignature_->first != signedFor) {
            lastSignature_.emplace(signedFor, standardBase64Encode(signerKey.signDer(message)));
        }
        signedValue["signature"] = signatureText ? *signatureText : lastSignature_->second;
    }
    // Merged last, so an extra key is not covered by the signature and can even replace it.
    signedValue.update(extraInvitationKeys);
    return signedValue;
}

Json EnrollmentBootstrapKit::envelope() const {
    Json value{
        {"type", "corvane.requester_enrollment_bootstrap.v1"},
        {"version", 1},
        {"invitation", signedInvitation()},
        {"invitation_private_key",
         privateKeyText ? *privateKeyText : standardBase64Encode(invitationKey.rawScalar().bytes())},
    };
    value.update(extraEnvelopeKeys);
    return value;
}

std::string EnrollmentBootstrapKit::encode(const Json& envelope) {
    return standardBase64Encode(canonicalJSONData(envelope));
}

std::string EnrollmentBootstrapKit::text() const { return encode(envelope()); }

// Hashes the JSON bytes, not their base64 text. The envelope is built anew here, and it matches
// text() only because the signature is reused.
std::string EnrollmentBootstrapKit::artifactDigest() const { return sha256Hex(canonicalJSONData(envelope())); }

}  // namespace corvane::testing
