/*
 * Checks that a wrapped vault key is one the certificates list, and opens such a wrap into the
 * vault key. The first step compares digests and key fields only; the second checks the wrap's own
 * fields, decapsulates a shared secret in the enclave, derives a box key from it and opens the
 * box. Opening consults no certificate, so a caller needs useAuthenticateVaultKeyWrap on the same
 * wrap and epoch first. One AAD object ties the steps of opening together: it is compared with the
 * expected one, then feeds both the derivation and the box.
 */
#include "actuator/custody/vault_key_wraps.hpp"

#include "actuator/custody/vault_key_certificates.hpp"
#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/corvane_error.hpp"
#include "platform/crypto/chacha20_poly1305.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane {

namespace {

// Being noreturn lets a function that returns a value end in a refusal, as
// useAuthenticateVaultKeyWrap does.
[[noreturn]] void refuse(CorvaneExactUseError code) { throw exactUseError(code); }

using enum CorvaneExactUseError;


// The wrap digest is left out on purpose of this comparison, since it differs from epoch to epoch
// while the key stays the same. The versions are compared as optionals, so a missing one equals
// only another missing one.
bool sameReceivingKey(const Json& holder, const Json& latestHolder) {
    for (const char* key : {"key_fingerprint", "key_id", "key_algorithm"}) {
        if (textField(holder, key) != textField(latestHolder, key)) return false;
    }
    return useInt(holder, "key_version") == useInt(latestHolder, "key_version");
}

}  // namespace

Json useAuthenticateVaultKeyWrap(const Json& latest, const std::vector<Json>& chain, std::string_view keyHolderID,
                                 std::int64_t epoch, const Json& wrappedVaultKey, const Json& state) {
    // The latest certificate is asked first whatever the wrap's epoch, so a machine it no longer
    // lists is refused even for an older wrap that was once listed.
    std::optional<Json> holder = useCertificateHolder(latest, keyHolderID);
    if (!holder) refuse(vaultKeyPinRefused);
    if (textField(*holder, "key_fingerprint") != textField(state, "key_fingerprint")) refuse(vaultKeyPinRefused);
    if (!useVaultKeyEpochInRange(latest, epoch)) refuse(vaultKeyPinRefused);
    // Taken over the whole wrap, not just its envelope, so a change to an outer field breaks the
    // match too.
    std::string wrapDigest = useSHA256(wrappedVaultKey);

    // With the latest epoch at 7, a wrap of epoch 7 is decided here alone and a wrong digest never
    // falls through to the chain; a wrap of epoch 6 goes on to the search below.
    if (epoch == useInt(latest, "vault_key_epoch").value_or(0)) {
        if (textField(*holder, "wrapped_vault_key_sha256") != wrapDigest) refuse(keyBindingMismatch);
        return *holder;
    }
    // An older epoch still accepted: only for the key the latest certificate names, and only with
    // the digest the certificate of that epoch listed.
    for (const Json& certificate : chain) {
        if (useInt(certificate, "vault_key_epoch").value_or(0) != epoch) continue;
        std::optional<Json> older = useCertificateHolder(certificate, keyHolderID);
        // A certificate that fails this test does not end the search; the refusal comes only once
        // the chain is exhausted, or at once when it is empty.
        if (older && sameReceivingKey(*older, *holder) && textField(*older, "wrapped_vault_key_sha256") == wrapDigest) {
            return *older;
        }
    }
    refuse(keyBindingMismatch);
}

// Vault and epoch come from the caller, the key fields from the wrap. Matching the envelope's AAD
// against this binds the readable outer fields to what the box authenticates.
Json useExpectedVaultKeyWrapAad(const Json& wrappedVaultKey, std::string_view vaultID, std::int64_t epoch) {
    return Json{{"purpose", useVaultKeyWrapPurpose},
                {"vault_id", vaultID},
                {"vault_key_epoch", epoch},
                {"key_holder_id", textField(wrappedVaultKey, "key_holder_id")},
                {"key_id", textField(wrappedVaultKey, "key_id")},
                {"key_version", useInt(wrappedVaultKey, "key_version").value_or(0)},
                {"key_algorithm", textField(wrappedVaultKey, "key_algorithm")}};
}

SecretBytes useOpenWrappedVaultKey(const Json& wrappedVaultKey, const Json& state, std::string_view vaultID,
                                   std::int64_t epoch) {
    if (textField(wrappedVaultKey, "purpose") != useVaultKeyWrapPurpose) refuse(wrappedVaultKeyRefused);
    if (textField(wrappedVaultKey, "vault_id") != vaultID) refuse(wrappedVaultKeyRefused);
    // A missing epoch is an empty optional, which equals no number, so it is refused even when the
    // expected epoch is 0.
    if (useInt(wrappedVaultKey, "vault_key_epoch") != epoch) refuse(wrappedVaultKeyRefused);
    if (textField(wrappedVaultKey, "key_holder_id") != textField(state, "seeded_machine_id")) refuse(wrappedVaultKeyRefused);
    if (textField(wrappedVaultKey, "key_fingerprint") != textField(state, "key_fingerprint")) refuse(wrappedVaultKeyRefused);
    if (textField(wrappedVaultKey, "key_algorithm") != corvaneRequesterUnwrapRecipientAlgorithm) {
        refuse(wrappedVaultKeyRefused);
    }
    const Json* envelope = memberIfPresent(wrappedVaultKey, "wrapped_vault_key_envelope");
    const Json* aad = envelope == nullptr ? nullptr : memberIfPresent(*envelope, "aad");
    if (envelope == nullptr || !envelope->is_object() || aad == nullptr || !aad->is_object()) {
        refuse(wrappedVaultKeyRefused);
    }
    // Compared as whole canonical texts, so an extra member in the envelope's AAD refuses as
    // surely as a wrong or missing one.
    if (useCanonical(*aad) != useCanonical(useExpectedVaultKeyWrapAad(wrappedVaultKey, vaultID, epoch))) {
        refuse(wrappedVaultKeyRefused);
    }
    std::optional<Bytes> ciphertext = useDecode(textField(*envelope, "ml_kem_768_ciphertext"));
    if (!ciphertext) refuse(wrappedVaultKeyRefused);
    std::optional<Bytes> representation = useDecode(textField(state, "key_representation"));
    if (!representation) refuse(wrappedVaultKeyRefused);

    secure_enclave::MlKem768EnclaveKey unwrapKey = secure_enclave::MlKem768EnclaveKey::restore(*representation);
    // ML-KEM does not report a ciphertext that was altered or made for another key: it yields an
    // unrelated secret, and the mismatch shows only when the box fails to open.
    SecretBytes sharedSecret = unwrapKey.decapsulate(*ciphertext);
    SecretBytes key = useDerivedKey(sharedSecret, textField(state, "public_key"), *aad);
    SecretBytes plaintext = useOpenBox(textField(*envelope, "nonce"), textField(*envelope, "ciphertext"), *aad, key);

    Json opened = readJSONOrThrow(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    if (!opened.is_object()) refuse(wrappedVaultKeyRefused);
    std::string vaultKeyText = textField(opened, "vault_key");
    std::optional<Bytes> vaultKey = useDecode(vaultKeyText);
    // textField gave a separate copy, so this text and the one inside the parsed JSON each need
    // their own wipe. Both happen before the decode result is checked, so that refusal leaves
    // neither behind.
    secureWipe(vaultKeyText);
    if (auto it = opened.find("vault_key"); it != opened.end() && it->is_string()) {
        secureWipe(it->get_ref<std::string&>());
    }
    if (!vaultKey) refuse(wrappedVaultKeyRefused);
    SecretBytes result(std::move(*vaultKey));
    if (result.size() != static_cast<std::size_t>(useVaultKeyBytes)) refuse(wrappedVaultKeyRefused);
    return result;
}

SecretBytes useDerivedKey(const SecretBytes& sharedSecret, std::string_view publicKey, const Json& aad) {
    std::optional<Bytes> publicKeyBytes = useDecode(publicKey);
    if (!publicKeyBytes) refuse(recipientKeyUndecodable);
    // The whole context is the key material, with the shared secret as one encoded member.
    // Renaming a member or changing the version therefore derives a different key, and wraps
    // sealed under the old form stop opening.
    Json context{{"aad_sha256", useSHA256(aad)},
                 {"algorithm", corvaneRequesterUnwrapRecipientAlgorithm},
                 {"ml_kem_768_shared_secret", useEncode(sharedSecret.bytes())},
                 {"recipient_public_key_sha256", useSHA256(*publicKeyBytes)},
                 {"version", 1}};
    SecretBytes material(useCanonical(context));
    // Has to follow the line above, which still reads the secret from the context.
    secureWipe(context["ml_kem_768_shared_secret"].get_ref<std::string&>());
    return crypto::hkdfSha256(material.bytes(), {}, bytesOf(kVaultKeyWrapDerivationInfo), 32);
}

SecretBytes useOpenBox(std::string_view nonce, std::string_view ciphertext, const Json& aad, const SecretBytes& key) {
    std::optional<Bytes> nonceBytes = useDecode(nonce);
    std::optional<Bytes> ciphertextBytes = useDecode(ciphertext);
    if (!nonceBytes || !ciphertextBytes) refuse(boxTextUndecodable);
    // The box takes one buffer with the nonce in front, and the ciphertext text already carries
    // the tag: a 12-byte nonce and 60 bytes of ciphertext give 72 bytes, of which 44 are plaintext
    // after the 16-byte tag.
    Bytes combined = std::move(*nonceBytes);
    combined.insert(combined.end(), ciphertextBytes->begin(), ciphertextBytes->end());
    return crypto::chachaPolyOpen(key, combined, useCanonical(aad));
}

}  // namespace corvane
