/*
 * Makes one machine's key custody for tests out of fresh keys and derives the records that refer
 * to them. The constructor makes the keys, then one wrap of the vault key, then the certificate
 * listing that wrap, and keeps the last two as members. The state, the wrap request and the holder
 * entry all take the unwrap key's fingerprint from one method, so they name the same key.
 */
#include "tests/support/exact_use_custody_kit.hpp"

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/crypto/random.hpp"
#include "tests/support/vault_key_wrap_kit.hpp"

namespace corvane::testing {

namespace {

constexpr const char* kUnwrapAlgorithm = "apple_secure_enclave_mlkem_768_hkdf_chacha20poly1305";

}  // namespace

// Members are built in the order the header declares them. wrappedVaultKey() reads the keys,
// `certificates`, seededMachineID and epoch, so these must stay declared above currentWrap, and
// currentWrap above currentCertificate.
ExactUseCustodyKit::ExactUseCustodyKit()
    : unwrapKey(secure_enclave::MlKem768EnclaveKey::create()),
      machineKey(crypto::mlDsa65GenerateKeyPair()),
      vaultKey(crypto::secureRandomBytes(32)),
      currentWrap(wrappedVaultKey()),
      currentCertificate(certificateListing(currentWrap)) {}

std::string ExactUseCustodyKit::machineKeyFingerprint() const { return sha256Hex(machineKey.publicKey); }
std::string ExactUseCustodyKit::unwrapKeyFingerprint() const { return sha256Hex(unwrapKey.publicKey()); }

Json ExactUseCustodyKit::state() const {
    Json state = certificates.recordSignerFields();
    std::string unwrapFingerprint = unwrapKeyFingerprint();
    state.update(Json{{"version", 1},
                      {"state", "active"},
                      {"seeded_machine_id", seededMachineID},
                      {"key_representation", useEncode(unwrapKey.dataRepresentation())},
                      {"public_key", standardBase64Encode(unwrapKey.publicKey())},
                      {"key_fingerprint", unwrapFingerprint},
                      {"key_id", unwrapFingerprint.substr(0, 16)},
                      {"key_version", 1},
                      {"machine_identity_public_key", standardBase64Encode(machineKey.publicKey)},
                      {"machine_identity_key_fingerprint", machineKeyFingerprint()}});
    return state;
}

void ExactUseCustodyKit::install() const { saveUseState(state()); }

Bytes ExactUseCustodyKit::signAsMachine(const Bytes& message) const {
    return crypto::mlDsa65Sign(machineKey.secretKey, message);
}

Json ExactUseCustodyKit::wrappedVaultKey() const {
    VaultKeyWrapRequest request;
    std::string fingerprint = unwrapKeyFingerprint();
    request.machinePublicKey = standardBase64Encode(unwrapKey.publicKey());
    request.keyHolderID = seededMachineID;
    request.keyFingerprint = fingerprint;
    // The key id is the fingerprint's first 16 characters, cut the same way in state() and
    // holderEntry().
    request.keyID = fingerprint.substr(0, 16);
    request.vaultID = certificates.vaultID;
    // Read at each call: after a test changes `epoch`, new wraps carry the new value while
    // currentWrap keeps the one it was built with.
    request.epoch = epoch;
    request.vaultKey = vaultKey;
    return makeVaultKeyWrap(request);
}

// The hash covers exactly the wrap passed in, so an entry made for one wrap does not match
// another.
Json ExactUseCustodyKit::holderEntry(const Json& wrap) const {
    std::string fingerprint = unwrapKeyFingerprint();
    return Json{{"key_holder_id", seededMachineID},
                {"key_fingerprint", fingerprint},
                {"key_id", fingerprint.substr(0, 16)},
                {"key_version", 1},
                {"key_algorithm", kUnwrapAlgorithm},
                {"wrapped_vault_key_sha256", useSHA256(wrap)}};
}

Json ExactUseCustodyKit::certificateListing(const Json& wrap) const {
    return certificates.certificate(1, epoch, 1, "", Json::array({holderEntry(wrap)}));
}

}  // namespace corvane::testing
