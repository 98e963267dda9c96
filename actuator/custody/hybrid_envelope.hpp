#pragma once

#include <string_view>

#include "platform/json/json.hpp"

namespace corvane {

inline constexpr std::string_view kHybridEnvelopeAlgorithm = "x25519_ml_kem_768_hkdf_chacha20poly1305";
inline constexpr std::string_view kHybridEnvelopeInfo = "corvane-x25519-ml-kem-768-recipient-envelope-v1";

// Seals the canonical JSON of `payload` to a recipient that publishes an X25519 and an ML-KEM-768
// key (`publicKeyText`: base64 of its key document), authenticating the canonical JSON of `aad`.
// Throws "CorvaneExactUse" 31 for an unusable key document, the reader's error when the document is
// not JSON, and the crypto library's or writer's errors otherwise.
Json useHybridEnvelope(const Json& payload, std::string_view publicKeyText, const Json& keyID, const Json& aad);

}  // namespace corvane
