/*
 * Seals a payload to a recipient under one key made from two shared secrets. The key document
 * supplies both recipient keys; an ML-KEM-768 encapsulation gives one secret and an X25519
 * agreement with a fresh key pair the other. HKDF turns both, with digests of the key document and
 * of the aad, into the ChaCha20-Poly1305 key. The envelope carries the ephemeral public key and
 * the ML-KEM ciphertext, from which the holder of the private keys can derive the same secrets.
 */
#include "actuator/custody/hybrid_envelope.hpp"

#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/corvane_error.hpp"
#include "platform/crypto/chacha20_poly1305.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/ml_kem.hpp"
#include "platform/crypto/x25519.hpp"

namespace corvane {

namespace {

[[noreturn]] void refuseKeyDocument() { throw exactUseError(CorvaneExactUseError::keyDocumentRefused); }

// A key text that is missing (reads as "") is refused like one that does not decode, rather than
// handed to the key constructors as zero bytes.
Bytes publicKeyBytes(const Json& document, std::string_view key) {
    std::string text = useText(memberIfPresent(document, key));
    std::optional<Bytes> bytes = useDecode(text);
    if (text.empty() || !bytes) refuseKeyDocument();
    return std::move(*bytes);
}

}  // namespace

Json useHybridEnvelope(const Json& payload, std::string_view publicKeyText, const Json& keyID, const Json& aad) {
    std::optional<Bytes> documentBytes = useDecode(publicKeyText);
    if (!documentBytes) refuseKeyDocument();
    Json document = readJSONOrThrow(textOf(*documentBytes));
    if (!document.is_object()) refuseKeyDocument();
    if (useInt(document, "version") != 1 || useText(memberIfPresent(document, "algorithm")) != kHybridEnvelopeAlgorithm) {
        refuseKeyDocument();
    }
    Bytes x25519Key = publicKeyBytes(document, "x25519_public_key");
    Bytes mlKemKey = publicKeyBytes(document, "ml_kem_768_public_key");

    // Both recipient keys are checked before anything is drawn: the X25519 key by its length (its
    // agreement refuses a low-order point), the ML-KEM key by the encapsulation itself.
    if (x25519Key.size() != crypto::kX25519KeyBytes) {
        crypto::throwCryptoError(crypto::CryptoErrorCode::malformedKey, "X25519 key must be 32 bytes");
    }
    crypto::MlKem768Encapsulation encapsulation = crypto::mlKem768Encapsulate(mlKemKey);
    crypto::X25519KeyPair ephemeral = crypto::x25519Generate();
    SecretBytes x25519Secret = crypto::x25519SharedSecret(ephemeral.privateKey, x25519Key);

    // The canonical JSON of this object is the HKDF input, so a recipient has to rebuild it byte
    // for byte: another member, name or encoding here gives another key. The document digest is
    // taken over the decoded bytes as received, not over a re-encoded document, so member order
    // and spacing count.
    Json context{{"version", 1},
                 {"algorithm", kHybridEnvelopeAlgorithm},
                 {"x25519_shared_secret", useEncode(x25519Secret.bytes())},
                 {"ml_kem_768_shared_secret", useEncode(encapsulation.sharedSecret.bytes())},
                 {"recipient_public_key_sha256", useSHA256(*documentBytes)},
                 {"aad_sha256", useSHA256(useCanonical(aad))}};
    SecretBytes contextBytes(useCanonical(context));
    // The base64 copies of the secrets are no longer needed once contextBytes holds them. get_ref
    // reaches the string inside the object; a copy would leave the original unwiped.
    for (const char* secret : {"x25519_shared_secret", "ml_kem_768_shared_secret"}) {
        secureWipe(context[secret].get_ref<std::string&>());
    }
    SecretBytes key = crypto::hkdfSha256(contextBytes.bytes(), {}, bytesOf(kHybridEnvelopeInfo), 32);

    Bytes nonce = useRandom(crypto::kChaChaPolyNonceBytes);
    SecretBytes plaintext(useCanonical(payload));
    Bytes sealed = crypto::chachaPolySeal(key, nonce, plaintext.data(), plaintext.size(), useCanonical(aad));
    // The sealed bytes start with the nonce, which travels as its own member, so it is cut off
    // here.
    Bytes ciphertext(sealed.begin() + static_cast<std::ptrdiff_t>(nonce.size()), sealed.end());

    return Json{{"version", 1},
                {"algorithm", kHybridEnvelopeAlgorithm},
                {"key_id", keyID},
                {"ephemeral_public_key", useEncode(ephemeral.publicKey)},
                {"ml_kem_768_ciphertext", useEncode(encapsulation.ciphertext)},
                {"nonce", useEncode(nonce)},
                {"ciphertext", useEncode(ciphertext)},
                {"aad", aad}};
}

}  // namespace corvane
