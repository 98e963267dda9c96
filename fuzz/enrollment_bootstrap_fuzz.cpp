// The setup artifact a device owner pastes in: base64 of the enrollment envelope, its signed
// invitation and the one-time invitation key. The first byte picks what the rest is, so that the
// fuzzer changes the JSON inside as well as the base64 around it:
//   0  the artifact as pasted;
//   1  the envelope's JSON text, which the target encodes;
//   2  the unsigned invitation's JSON text, which the target signs with a signer key of its own and
//      wraps with an invitation key of its own (filling in the four key fields where they are
//      absent), so that changes to the invitation meet its rules rather than a broken signature.
// The parser accepts an artifact exactly when the record inside satisfies a model of its rules.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "actuator/custody/enrollment_bootstrap.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/corvane_error.hpp"
#include "platform/crypto/p256.hpp"
#include "platform/text/unicode_text.hpp"

using namespace corvane;

namespace {

// The time the seed maker's manual clock shows, so that seed artifacts are current.
constexpr std::int64_t kNowEpochMs = 1'800'000'000'000;
constexpr std::int64_t kClockSkewMs = 5000;
constexpr std::int64_t kLifetimeMs = 600000;

struct Keys {
    crypto::P256PrivateKey signer = crypto::P256PrivateKey::generate();
    crypto::P256PrivateKey invitation = crypto::P256PrivateKey::generate();
};

// The model: the rules of the envelope and its invitation, written out one by one.
bool textIs(const Json& object, const char* key, std::string_view expected) { return textField(object, key) == expected; }

bool withinWindow(std::int64_t issued, std::int64_t expires) {
    const __int128 latestIssue = __int128{kNowEpochMs} + kClockSkewMs;
    const __int128 lived = __int128{expires} - issued;
    return latestIssue <= std::numeric_limits<std::int64_t>::max() && issued <= latestIssue && kNowEpochMs < expires &&
           lived <= std::numeric_limits<std::int64_t>::max() && lived >= std::numeric_limits<std::int64_t>::min() &&
           lived <= kLifetimeMs;
}

bool signatureHolds(const Bytes& signerKey, const Json& invitation, const Bytes& signature) {
    try {
        crypto::p256CheckPublicKey(signerKey);
        crypto::p256CheckDerSignature(signature);
        return crypto::p256VerifyDer(signerKey, canonicalJSONData(invitation), signature);
    } catch (const CorvaneError&) {
        return false;
    }
}

bool invitationKeyMatches(const Bytes& scalar, const Bytes& publicKey) {
    try {
        return crypto::P256PrivateKey::fromRawScalar(SecretBytes(Bytes(scalar))).publicKeyX963() == publicKey;
    } catch (const CorvaneError&) {
        return false;
    }
}

bool satisfiesRules(std::string_view artifact) {
    std::optional<Bytes> decoded = standardBase64Decode(artifact);
    if (artifact.empty() || !decoded || decoded->size() > kEnrollmentBootstrapMaximumBytes) return false;
    std::optional<Json> envelope = readJSON(textOf(*decoded));
    if (!envelope || !envelope->is_object()) return false;
    if (keysOf(*envelope) != std::set<std::string>{"type", "version", "invitation", "invitation_private_key"} ||
        !textIs(*envelope, "type", "corvane.requester_enrollment_bootstrap.v1") || intField(*envelope, "version") != 1) {
        return false;
    }
    const Json& signedInvitation = (*envelope)["invitation"];
    std::optional<Bytes> scalar = standardBase64Decode(textField(*envelope, "invitation_private_key"));
    if (!signedInvitation.is_object() || !scalar) return false;

    Json invitation = signedInvitation;
    std::string signature = textField(invitation, "signature");
    invitation.erase("signature");
    if (keysOf(invitation) != std::set<std::string>{"type", "version", "bootstrap_token_id", "core_base_url", "vault_id",
                                                    "tenant_id", "machine_display_name", "setup_mode", "signer_device_id",
                                                    "ceremony_nonce", "issued_at_epoch_ms", "expires_at_epoch_ms",
                                                    "signer_public_key", "signing_key_fingerprint", "signing_key_id",
                                                    "invitation_public_key"} ||
        !textIs(invitation, "type", "corvane.requester_enrollment_invitation.v1") || intField(invitation, "version") != 1) {
        return false;
    }
    for (const char* key : {"bootstrap_token_id", "core_base_url", "vault_id", "tenant_id", "machine_display_name",
                            "signer_device_id"}) {
        if (textField(invitation, key).empty()) return false;
    }
    if (!textIs(invitation, "setup_mode", "this_machine") && !textIs(invitation, "setup_mode", "another_machine")) {
        return false;
    }
    if (text::graphemeCount(textField(invitation, "ceremony_nonce")) < 16) return false;
    std::optional<std::int64_t> issued = intField(invitation, "issued_at_epoch_ms");
    std::optional<std::int64_t> expires = intField(invitation, "expires_at_epoch_ms");
    if (!issued || !expires || !withinWindow(*issued, *expires)) return false;

    std::optional<Bytes> signerKey = standardBase64Decode(textField(invitation, "signer_public_key"));
    if (!signerKey) return false;
    const std::string fingerprint = sha256Hex(*signerKey);
    if (!textIs(invitation, "signing_key_fingerprint", fingerprint) ||
        !textIs(invitation, "signing_key_id", std::string_view(fingerprint).substr(0, 16))) {
        return false;
    }
    std::optional<Bytes> invitationKey = standardBase64Decode(textField(invitation, "invitation_public_key"));
    std::optional<Bytes> signatureBytes = standardBase64Decode(signature);
    return invitationKey && signatureBytes && signatureHolds(*signerKey, invitation, *signatureBytes) &&
           invitationKeyMatches(*scalar, *invitationKey);
}

// The artifact for an unsigned invitation, signed and wrapped with the target's own keys; none when
// the text is no JSON object.
std::optional<std::string> artifactSigning(std::string_view invitationText) {
    std::optional<Json> invitation = readJSON(invitationText);
    if (!invitation || !invitation->is_object()) return std::nullopt;
    const Keys& keys = fuzzing::madeOnce<Keys>();
    const Bytes signerKey = keys.signer.publicKeyX963();
    const std::string fingerprint = sha256Hex(signerKey);
    invitation->erase("signature");
    using Field = std::pair<const char*, std::string>;
    for (const auto& [key, value] : {Field{"signer_public_key", standardBase64Encode(signerKey)},
                                     Field{"signing_key_fingerprint", fingerprint},
                                     Field{"signing_key_id", fingerprint.substr(0, 16)},
                                     Field{"invitation_public_key", standardBase64Encode(keys.invitation.publicKeyX963())}}) {
        if (!invitation->contains(key)) (*invitation)[key] = value;
    }
    Json signedInvitation = *invitation;
    signedInvitation["signature"] = standardBase64Encode(keys.signer.signDer(canonicalJSONData(*invitation)));
    Json envelope{{"type", "corvane.requester_enrollment_bootstrap.v1"},
                  {"version", 1},
                  {"invitation", signedInvitation},
                  {"invitation_private_key", standardBase64Encode(keys.invitation.rawScalar().bytes())}};
    return standardBase64Encode(canonicalJSONData(envelope));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest = fuzzing::textOf(data + 1, size - 1);
    std::string artifact;
    switch (data[0] % 3) {
        case 0: artifact = rest; break;
        case 1: artifact = standardBase64Encode(Bytes(rest.begin(), rest.end())); break;
        default: {
            std::optional<std::string> signedArtifact;
            try {
                signedArtifact = artifactSigning(rest);
            } catch (const CorvaneError&) {
                // A value the canonical writer cannot write signs nothing.
            }
            if (!signedArtifact) return 0;
            artifact = *signedArtifact;
            break;
        }
    }
    bool accepted = false;
    try {
        CorvaneRequesterEnrollmentBootstrap bootstrap =
            corvaneParseRequesterEnrollmentBootstrap(artifact, kNowEpochMs, kClockSkewMs, kLifetimeMs);
        accepted = true;
        if (!bootstrap.invitation.is_object() || bootstrap.invitation.contains("signature")) {
            fuzzing::finding("an accepted bootstrap with an invitation that is not the signed one");
        }
    } catch (const CorvaneError&) {
    }
    const bool satisfied = satisfiesRules(artifact);
    if (accepted && !satisfied) fuzzing::finding("a bootstrap was accepted whose record breaks a rule");
    if (!accepted && satisfied) fuzzing::finding("a bootstrap was refused whose record keeps every rule");
    return 0;
}
