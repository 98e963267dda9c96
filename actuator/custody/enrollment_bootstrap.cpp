/*
 * Turns a base64 setup artifact into a checked invitation and its private key. The parser works
 * from the outside in: envelope, invitation fields, encoded keys, then the elliptic-curve checks,
 * so an artifact with a bad shape is refused before a signature is verified. Time and limits come
 * in as arguments, which makes the verdict depend on the inputs alone. The digest function decodes
 * the artifact again by itself and applies none of the envelope or invitation rules, so having a
 * digest does not mean the artifact was accepted.
 */
#include "actuator/custody/enrollment_bootstrap.hpp"

#include <array>
#include <set>
#include <string>

#include "actuator/foundation/record_utilities.hpp"
#include "platform/corvane_error.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {

namespace {

// Never returns, so the code after a failed test may read the optional that the test looked at.
[[noreturn]] void refuse(RequesterEnrollmentErrorCode code) {
    throw CorvaneError(kRequesterEnrollmentErrorDomain, static_cast<std::int64_t>(code));
}

// A nonce shorter than this, in user-perceived characters, is too easy to repeat across ceremonies.
constexpr std::size_t kCeremonyNonceMinimumCharacters = 16;

// Compared as a whole set, so an unknown extra member is refused just like a missing one.
const std::set<std::string> kEnvelopeKeys{"type", "version", "invitation", "invitation_private_key"};
// `signature` is not in this set because the parser takes it out before the comparison; an
// invitation compared with it still inside would be refused.
const std::set<std::string> kInvitationKeys{
    "type", "version", "bootstrap_token_id", "core_base_url", "vault_id", "tenant_id", "machine_display_name",
    "setup_mode", "signer_device_id", "ceremony_nonce", "issued_at_epoch_ms", "expires_at_epoch_ms",
    "signer_public_key", "signing_key_fingerprint", "signing_key_id", "invitation_public_key"};


// An invitation may be issued at most `skew` in the future, must not have expired, and may not
// live longer than `lifetime`. Any sum or difference that leaves the 64-bit range is outside.
bool withinWindow(std::int64_t issued, std::int64_t expires, std::int64_t now, std::int64_t skew,
                  std::int64_t lifetime) {
    std::int64_t latestIssue = 0;
    std::int64_t lived = 0;
    // With `now` 10 below the largest 64-bit value and a skew of 20 the sum does not fit, and the
    // answer is false instead of a wrapped, negative limit.
    if (__builtin_add_overflow(now, skew, &latestIssue)) return false;
    // The limit itself is allowed: with `now` 1000 and skew 50, an issue time of 1050 passes and
    // 1051 does not.
    if (latestIssue < issued) return false;
    // The skew gives no grace here: an invitation whose expiry equals `now` has expired.
    if (!(now < expires)) return false;
    // A far negative issue time with a large expiry can overflow, which signed arithmetic must not
    // do.
    if (__builtin_sub_overflow(expires, issued, &lived)) return false;
    // Issued at 1000 and expiring at 1600, it has lived 600, which a lifetime of 600 still allows.
    return lived <= lifetime;
}

// The envelope the artifact decodes to: its type and version, an invitation and its private key.
Json openedEnvelope(std::string_view artifact) {
    // Refused here to give it the envelope code; as zero decoded bytes it would go on to the JSON
    // reader and fail with that reader's error.
    if (artifact.empty()) refuse(RequesterEnrollmentErrorCode::envelope);
    std::optional<Bytes> envelopeBytes = standardBase64Decode(artifact);
    // The limit counts decoded bytes, not base64 characters, and exactly 1048576 bytes still pass.
    if (!envelopeBytes || envelopeBytes->size() > kEnrollmentBootstrapMaximumBytes) refuse(RequesterEnrollmentErrorCode::envelope);

    Json envelope = readJSONOrThrow(textOf(*envelopeBytes));
    if (!envelope.is_object()) refuse(RequesterEnrollmentErrorCode::envelope);
    // The version is an optional, and an empty optional is unequal to 1, so a version that does
    // not read as an integer is refused too.
    if (keysOf(envelope) != kEnvelopeKeys || textField(envelope, "type") != kEnrollmentBootstrapType ||
        corvaneEnrollmentInt(envelope, "version") != 1) {
        refuse(RequesterEnrollmentErrorCode::envelope);
    }
    return envelope;
}

// The unsigned invitation's own rules: its members, a setup mode, a long enough ceremony nonce, a
// live window, and a signer key its fingerprint and key id are made from.
void requireInvitationFields(const Json& invitation, std::int64_t nowEpochMs, std::int64_t maxClockSkewMs,
                             std::int64_t maxLifetimeMs) {
    if (keysOf(invitation) != kInvitationKeys || textField(invitation, "type") != kEnrollmentInvitationType ||
        corvaneEnrollmentInt(invitation, "version") != 1) {
        refuse(RequesterEnrollmentErrorCode::invitation);
    }
    // The key set only shows that these members are present; each must also give text that is not
    // empty.
    for (const char* key : {"bootstrap_token_id", "core_base_url", "vault_id", "tenant_id", "machine_display_name"}) {
        if (textField(invitation, key).empty()) refuse(RequesterEnrollmentErrorCode::invitation);
    }
    std::string setupMode = textField(invitation, "setup_mode");
    if (setupMode != "this_machine" && setupMode != "another_machine") refuse(RequesterEnrollmentErrorCode::invitation);
    if (textField(invitation, "signer_device_id").empty()) refuse(RequesterEnrollmentErrorCode::invitation);
    // Counts graphemes, not bytes: a letter with a combining accent counts once, so 16 accented
    // letters pass and 15 do not, however many bytes they take.
    if (text::graphemeCount(textField(invitation, "ceremony_nonce")) < kCeremonyNonceMinimumCharacters) refuse(RequesterEnrollmentErrorCode::invitation);

    std::optional<std::int64_t> issued = corvaneEnrollmentInt(invitation, "issued_at_epoch_ms");
    std::optional<std::int64_t> expires = corvaneEnrollmentInt(invitation, "expires_at_epoch_ms");
    // Both times must be present before they are dereferenced, which the order of this condition
    // ensures.
    if (!issued || !expires || !withinWindow(*issued, *expires, nowEpochMs, maxClockSkewMs, maxLifetimeMs)) {
        refuse(RequesterEnrollmentErrorCode::invitation);
    }
}

}  // namespace

CorvaneRequesterEnrollmentBootstrap corvaneParseRequesterEnrollmentBootstrap(std::string_view artifact,
                                                                              std::int64_t nowEpochMs,
                                                                              std::int64_t maxClockSkewMs,
                                                                              std::int64_t maxLifetimeMs) {
    Json envelope = openedEnvelope(artifact);
    // The key set check has shown that the member exists, so this lookup adds nothing. The
    // reference points into `envelope`, which must stay alive and unchanged until the result
    // copies the invitation.
    const Json& signedInvitation = envelope["invitation"];
    std::optional<Bytes> privateKeyBytes = standardBase64Decode(textField(envelope, "invitation_private_key"));
    if (!signedInvitation.is_object() || !privateKeyBytes) refuse(RequesterEnrollmentErrorCode::envelope);
    SecretBytes privateScalar(std::move(*privateKeyBytes));

    // Works on a copy: the signer's bytes are computed without `signature`, while the received
    // form goes into the result for the claim to hash and embed.
    Json invitation = signedInvitation;
    std::string signatureText;
    // A missing signature is not refused here; its empty text goes on to the decoding and
    // signature checks below. The text is read before the erase, which invalidates the iterator.
    if (auto it = invitation.find("signature"); it != invitation.end()) {
        signatureText = corvaneEnrollmentText(*it);
        invitation.erase(it);
    }
    requireInvitationFields(invitation, nowEpochMs, maxClockSkewMs, maxLifetimeMs);

    std::optional<Bytes> signerPublicKey = standardBase64Decode(textField(invitation, "signer_public_key"));
    if (!signerPublicKey) refuse(RequesterEnrollmentErrorCode::invitation);
    std::string fingerprint = corvaneEnrollmentSHA256(*signerPublicKey);
    // Ties both names to the key: the id is the first 16 characters of the fingerprint.
    // Preparation stores the id and fingerprint, and activation compares the authorization with
    // them.
    if (textField(invitation, "signing_key_fingerprint") != fingerprint ||
        textField(invitation, "signing_key_id") != fingerprint.substr(0, 16)) {
        refuse(RequesterEnrollmentErrorCode::invitation);
    }
    std::optional<Bytes> invitationPublicKey = standardBase64Decode(textField(invitation, "invitation_public_key"));
    std::optional<Bytes> signature = standardBase64Decode(signatureText);
    if (!invitationPublicKey || !signature) refuse(RequesterEnrollmentErrorCode::invitation);

    // The signer signed the invitation, and the private key shipped with it is the invitation's.
    crypto::p256CheckPublicKey(*signerPublicKey);
    // Malformed input stops at these format checks with their own errors, which leaves the
    // `signature` code below for well-formed values that do not match.
    crypto::p256CheckDerSignature(*signature);
    crypto::P256PrivateKey invitationPrivateKey = crypto::P256PrivateKey::fromRawScalar(privateScalar);
    // Must be the invitation without `signature`, since a signature cannot cover itself, and
    // otherwise unaltered; one changed field gives other bytes and fails the check below.
    Bytes signedBytes = corvaneEnrollmentCanonicalData(invitation);

    if (!crypto::p256VerifyDer(*signerPublicKey, signedBytes, *signature)) refuse(RequesterEnrollmentErrorCode::signature);
    // Compares encoded bytes, so the invitation has to state its public key in the same X9.63 form
    // that the private key yields.
    if (invitationPrivateKey.publicKeyX963() != *invitationPublicKey) refuse(RequesterEnrollmentErrorCode::signature);

    return CorvaneRequesterEnrollmentBootstrap{std::move(invitation), signedInvitation, std::move(invitationPrivateKey),
                                               std::move(*invitationPublicKey)};
}

// For example, {"a":1,"b":2} and {"b":2, "a":1} get the same digest, because the parsed value is
// hashed and not the decoded text.
std::optional<std::string> corvaneEnrollmentArtifactDigest(std::string_view artifact) {
    std::optional<Bytes> envelopeBytes = standardBase64Decode(artifact);
    if (!envelopeBytes || envelopeBytes->size() > kEnrollmentBootstrapMaximumBytes) return std::nullopt;
    std::optional<Json> envelope = readJSON(textOf(*envelopeBytes));
    if (!envelope) return std::nullopt;
    return sha256Hex(canonicalJSONData(*envelope));
}

}  // namespace corvane
