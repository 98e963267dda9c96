#pragma once

#include <string>

#include "platform/crypto/ml_kem.hpp"
#include "platform/crypto/x25519.hpp"
#include "platform/json/json.hpp"

namespace corvane::testing {

// The recipient side of the hybrid envelope, which the system itself does not contain: two
// throw-away key pairs, their key document, and the opening that recomputes the derivation context.
class HybridRecipientKit {
public:
    HybridRecipientKit();

    crypto::X25519KeyPair x25519;
    crypto::MlKem768KeyPair mlKem;
    // The exact document bytes the sender is given; tests may respace or extend them.
    std::string documentText;

    // Unpadded base64url of documentText.
    std::string publicKeyText() const;
    // Opens an envelope as the recipient would, binding the digest of documentText and of the
    // canonical `aad` found in the envelope; returns the payload. Throws the crypto layer's errors.
    Json open(const Json& envelope) const;
};

}  // namespace corvane::testing
