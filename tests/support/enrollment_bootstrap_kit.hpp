#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/bytes.hpp"
#include "platform/crypto/p256.hpp"
#include "platform/json/json.hpp"

namespace corvane::testing {

// Makes what the core and the signer device would issue for one setup ceremony: a signer-device
// P-256 key, a one-time invitation key pair, the invitation and the bootstrap text, from throw-away
// keys and relative to the injected clock. Tests change the public fields, then ask for the text.
class EnrollmentBootstrapKit {
public:
    static constexpr std::int64_t kDefaultLifetimeMs = 300000;

    // Issued at the current time of the installed clock, expiring kDefaultLifetimeMs later.
    explicit EnrollmentBootstrapKit(std::string setupMode = "another_machine");

    crypto::P256PrivateKey signerKey;
    crypto::P256PrivateKey invitationKey;
    // The 16 keys that are signed. Change them freely; the signature is made when asked for.
    Json invitation;

    // Knobs of the signature and the envelope.
    bool signOverEscapedSlashes = false;         // signs the "sorted keys only" form with "\/"
    std::optional<std::string> signatureText;    // replaces the signature as written
    bool omitSignature = false;
    std::optional<std::string> privateKeyText;   // replaces `invitation_private_key`
    Json extraEnvelopeKeys = Json::object();     // merged into the envelope
    Json extraInvitationKeys = Json::object();   // merged into the signed invitation after signing

    // Sets the signer-device key fields (public key, fingerprint, key id) from a key.
    void useSignerPublicKey(const crypto::P256PrivateKey& key);

    Json signedInvitation() const;
    Json envelope() const;
    // Standard base64 of the canonical envelope: the setup artifact.
    std::string text() const;
    static std::string encode(const Json& envelope);
    // The digest text of the decoded artifact, as the custody records store it.
    std::string artifactDigest() const;

private:
    mutable std::optional<std::pair<Bytes, std::string>> lastSignature_;
};

}  // namespace corvane::testing
