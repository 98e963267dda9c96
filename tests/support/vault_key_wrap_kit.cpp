/*
 * Seals a vault key to a machine's ML-KEM public key and packs the result as a wrap in JSON. The
 * encapsulated secret goes through a key derivation, the derived key seals the plaintext, and the
 * envelope carries what the holder needs to repeat this: AAD, encapsulation, nonce and ciphertext.
 * Overrides in the request replace single inputs along that path while the other steps run as
 * usual.
 */
#include "tests/support/vault_key_wrap_kit.hpp"

#include <algorithm>

#include "actuator/foundation/record_utilities.hpp"
#include "platform/crypto/chacha20_poly1305.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/ml_kem.hpp"
#include "platform/crypto/random.hpp"

namespace corvane::testing {

namespace {

// Shared by the AAD, the derivation context and the wrap, so the three agree by default.
constexpr const char* kAlgorithm = "apple_secure_enclave_mlkem_768_hkdf_chacha20poly1305";

}  // namespace

Json vaultKeyWrapAad(const VaultKeyWrapRequest& request) {
    return Json{{"purpose", "corvane-vault-key-wrap-v1"},
                {"vault_id", request.vaultID},
                {"vault_key_epoch", request.epoch},
                {"key_holder_id", request.keyHolderID},
                {"key_id", request.keyID},
                {"key_version", request.keyVersion.value_or(0)},
                {"key_algorithm", kAlgorithm}};
}

Json makeVaultKeyWrap(const VaultKeyWrapRequest& request) {
    // A public key that does not decode throws here, before anything is sealed.
    Bytes machineKey = urlsafeBase64Decode(request.machinePublicKey).value();
    crypto::MlKem768Encapsulation encapsulation = crypto::mlKem768Encapsulate(machineKey);
    // This one value is hashed into the key derivation, authenticated by the box and sent in the
    // envelope, so a replaced AAD stays consistent in all three and can disagree only with the
    // wrap's outer fields.
    Json aad = request.aad.value_or(vaultKeyWrapAad(request));
    Json context{{"version", 1},
                 {"algorithm", kAlgorithm},
                 {"ml_kem_768_shared_secret", urlsafeBase64Encode(encapsulation.sharedSecret.bytes())},
                 {"recipient_public_key_sha256", sha256Hex(machineKey)},
                 {"aad_sha256", sha256Hex(canonicalJSONData(aad))}};
    // The shared secret enters inside the canonical JSON, beside the hashes of the recipient key
    // and the AAD, so a change to any of them yields another key.
    SecretBytes key = crypto::hkdfSha256(canonicalJSONData(context), {},
                                         bytesOf("corvane-apple-secure-enclave-ml-kem-768-recipient-envelope-v1"), 32);
    Json plaintext = request.plaintext.value_or(Json{{"vault_key", standardBase64Encode(request.vaultKey.bytes())}});
    // At least 12 bytes are drawn because the box needs 12. With nonceBytes 8, 12 are drawn and
    // used and 8 are sent; with 16, 16 are drawn and sent, and the first 12 are used.
    Bytes nonce = crypto::secureRandomBytes(std::max<std::size_t>(request.nonceBytes, 12));
    Bytes sealed = crypto::chachaPolySeal(key, Bytes(nonce.begin(), nonce.begin() + 12),
                                          request.rawPlaintext.value_or(canonicalJSONData(plaintext)), canonicalJSONData(aad));
    nonce.resize(request.nonceBytes);
    // The box's first 12 bytes are left out, as the nonce travels in its own field.
    Bytes ciphertext(sealed.begin() + 12, sealed.end());

    Json wrap{{"purpose", "corvane-vault-key-wrap-v1"},
              {"vault_id", request.vaultID},
              {"vault_key_epoch", request.epoch},
              {"key_holder_id", request.keyHolderID},
              {"key_fingerprint", request.keyFingerprint},
              {"key_algorithm", kAlgorithm},
              {"key_id", request.keyID},
              {"wrapped_vault_key_envelope",
               Json{{"aad", aad},
                    {"ml_kem_768_ciphertext", urlsafeBase64Encode(encapsulation.ciphertext)},
                    {"nonce", urlsafeBase64Encode(nonce)},
                    {"ciphertext", urlsafeBase64Encode(ciphertext)}}}};
    // Without a key version the member is missing here, while the default AAD holds 0 in its
    // place.
    if (request.keyVersion) wrap["key_version"] = *request.keyVersion;
    return wrap;
}

}  // namespace corvane::testing
