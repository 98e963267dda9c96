#pragma once

// The software Secure Enclave: ML-DSA-65 and ML-KEM-768 private keys that exist outside memory only
// in a sealed, machine-bound form, their "data representation".
//
//   MlDsa65EnclaveKey::create()                 new machine-identity style signing key
//   MlDsa65EnclaveKey::restore(representation)  reopen it; no authentication context is involved
//   key.publicKey()                             raw FIPS public key (1952 bytes)
//   key.sign(message[, context])                hedged pure ML-DSA-65 signature (3309 bytes)
//   MlKem768EnclaveKey::create() / restore(...) / publicKey() (1184 bytes) / decapsulate(ct 1088)
//   isAvailable(), platformCustodyAvailable()   the enclave can be used on this machine
//
// Data representation:
//   "CVSE" ‖ version 1 ‖ algorithm id ‖ access-control id ‖ 12-byte nonce ‖ sealed seed ‖ 16-byte tag
// ChaCha20-Poly1305 under the enclave key, with the first seven bytes as associated data. The seed
// is the FIPS key-generation seed (32 bytes for ML-DSA-65, 64 for ML-KEM-768); opening re-derives
// the key pair from it. The enclave key is HKDF-SHA256 over the 32-byte device key in
// <app support>/Keychain/.enclave-key and /etc/machine-id, so a representation opens only for the
// same user on the same machine.
//
// Failures throw CorvaneError "CorvaneSecureEnclave" with the codes below (docs/platform.md).
// This is not hardware: any process of the same user can read the device key. The interface is
// what a TPM 2.0 or separate-daemon back end would keep.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/bytes.hpp"
#include "platform/request_memory.hpp"

namespace corvane::secure_enclave {

namespace detail {
struct RestoredSigningKey;
struct RestoredDecapsulationKey;
}  // namespace detail

inline constexpr const char* kSecureEnclaveErrorDomain = "CorvaneSecureEnclave";

enum class SecureEnclaveErrorCode : std::int64_t {
    unavailable = 1,              // switched off, or the start-up self-test failed
    deviceKeyUnavailable = 2,     // the device key cannot be read or created safely
    malformedRepresentation = 3,  // not a representation this enclave makes
    wrongAlgorithm = 4,           // a representation of the other algorithm
    representationNotAuthentic = 5,  // sealed under another device key, or altered
    invalidInput = 6,             // a ciphertext or context the key cannot take
};

// Keys carry this access control: usable after the first unlock, on this device only, with no user
// presence. It is the only one the system uses; the id travels in the representation.
enum class EnclaveAccessControl : std::uint8_t {
    afterFirstUnlockThisDeviceOnly = 1,
};

class MlDsa65EnclaveKey {
public:
    static MlDsa65EnclaveKey create(
        EnclaveAccessControl accessControl = EnclaveAccessControl::afterFirstUnlockThisDeviceOnly);
    static MlDsa65EnclaveKey restore(const Bytes& dataRepresentation);

    const Bytes& dataRepresentation() const { return representation_; }
    const Bytes& publicKey() const;
    Bytes sign(const Bytes& message, const Bytes& context = {}) const;

private:
    MlDsa65EnclaveKey(Bytes representation, std::shared_ptr<const detail::RestoredSigningKey> key);
    Bytes representation_;
    std::shared_ptr<const detail::RestoredSigningKey> key_;
};

class MlKem768EnclaveKey {
public:
    static MlKem768EnclaveKey create(
        EnclaveAccessControl accessControl = EnclaveAccessControl::afterFirstUnlockThisDeviceOnly);
    static MlKem768EnclaveKey restore(const Bytes& dataRepresentation);

    const Bytes& dataRepresentation() const { return representation_; }
    const Bytes& publicKey() const;
    // The 32-byte shared secret; a ciphertext that does not decrypt gives the implicit-rejection
    // secret. A ciphertext of the wrong length throws code 6.
    SecretBytes decapsulate(const Bytes& ciphertext) const;

private:
    MlKem768EnclaveKey(Bytes representation, std::shared_ptr<const detail::RestoredDecapsulationKey> key);
    Bytes representation_;
    std::shared_ptr<const detail::RestoredDecapsulationKey> key_;
};

// True when the device key can be loaded or created and the start-up self-test of both algorithms
// passed (run once per process).
bool isAvailable();

// For its life, the key operations and availability checks on this thread check and read the
// device key file once: the first successful reading serves the later ones, and is wiped when the
// outermost scope ends. For one request that does not wait: a nested scope shares the outer one's.
struct DeviceKeyReadingKind;
using DeviceKeyReading = RequestMemory<DeviceKeyReadingKind, SecretBytes>;
using DeviceKeyReadingScope = DeviceKeyReading::Scope;

// The gate of every custody path (signing with or decapsulating under enclave keys, reading custody
// records, reaching the core). On this platform it is the enclave's availability.
bool platformCustodyAvailable();

#ifdef CORVANE_TESTING
// Makes isAvailable and platformCustodyAvailable false, and key creation and restoring throw code 1,
// until switched back.
void setUnavailableForTesting(bool unavailable);
// Replaces the machine identifier that the enclave key is bound to (none: /etc/machine-id again).
void setMachineIdentifierForTesting(const std::optional<std::string>& identifier);
#endif

}  // namespace corvane::secure_enclave
