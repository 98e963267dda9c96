/*
 * Plays the recipient of a hybrid envelope. The constructor makes both key pairs and writes their
 * public halves into documentText; open() recovers one shared secret from each key pair, derives a
 * single key from both together with the digests of documentText and the aad, and decrypts the
 * payload with it.
 */
#include "tests/support/hybrid_recipient_kit.hpp"

#include "actuator/foundation/record_utilities.hpp"
#include "platform/crypto/chacha20_poly1305.hpp"
#include "platform/crypto/digest.hpp"

namespace corvane::testing {

HybridRecipientKit::HybridRecipientKit() : x25519(crypto::x25519Generate()), mlKem(crypto::mlKem768GenerateKeyPair()) {
    documentText = canonicalJSONText(Json{{"version", 1},
                                          {"algorithm", "x25519_ml_kem_768_hkdf_chacha20poly1305"},
                                          {"x25519_public_key", urlsafeBase64Encode(x25519.publicKey)},
                                          {"ml_kem_768_public_key", urlsafeBase64Encode(mlKem.publicKey)}});
}

std::string HybridRecipientKit::publicKeyText() const { return urlsafeBase64Encode(bytesOf(documentText)); }

Json HybridRecipientKit::open(const Json& envelope) const {
    auto decode = [&](const char* key) { return useDecode(envelope.at(key).get<std::string>()).value(); };
    SecretBytes x25519Secret = crypto::x25519SharedSecret(x25519.privateKey, decode("ephemeral_public_key"));
    SecretBytes mlKemSecret = crypto::mlKem768Decapsulate(mlKem.secretKey, decode("ml_kem_768_ciphertext"));
    // The derived key depends on each byte of this context, so names, values and the canonical
    // form must equal the sender's.
    Json context{{"version", 1},
                 {"algorithm", "x25519_ml_kem_768_hkdf_chacha20poly1305"},
                 {"x25519_shared_secret", urlsafeBase64Encode(x25519Secret.bytes())},
                 {"ml_kem_768_shared_secret", urlsafeBase64Encode(mlKemSecret.bytes())},
                 {"recipient_public_key_sha256", sha256Hex(documentText)},
                 {"aad_sha256", sha256Hex(canonicalJSONData(envelope.at("aad")))}};
    SecretBytes key = crypto::hkdfSha256(canonicalJSONData(context), {},
                                         bytesOf("corvane-x25519-ml-kem-768-recipient-envelope-v1"), 32);
    // The opening takes one buffer, the nonce first and the ciphertext after it.
    Bytes combined = decode("nonce");
    Bytes ciphertext = decode("ciphertext");
    combined.insert(combined.end(), ciphertext.begin(), ciphertext.end());
    SecretBytes plaintext = crypto::chachaPolyOpen(key, combined, canonicalJSONData(envelope.at("aad")));
    return readJSON(textOf(plaintext.bytes())).value();
}

}  // namespace corvane::testing
