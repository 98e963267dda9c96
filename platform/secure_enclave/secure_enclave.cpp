/*
 * Creates, seals, reopens and uses the two kinds of enclave key. Creating generates a key pair,
 * seals its seed under the enclave key and keeps the expanded pair in memory. Restoring opens the
 * seed first, and only then takes the expanded pair from the cache or derives it from that seed.
 * Sealing and opening both fetch the enclave key through one gate, while signing and decapsulating
 * work on the pair already held.
 */
#include "platform/secure_enclave/secure_enclave.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/corvane_error.hpp"
#include "platform/crypto/chacha20_poly1305.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/crypto/ml_kem.hpp"
#include "platform/crypto/random.hpp"
#include "platform/device_key/machine_bound_key.hpp"
#include "platform/secure_enclave/device_key.hpp"
#include "platform/secure_enclave/restored_key_cache.hpp"
#include "platform/secure_enclave/self_test.hpp"

namespace corvane::secure_enclave {

namespace {

constexpr std::uint8_t kMagic[4] = {'C', 'V', 'S', 'E'};
constexpr std::uint8_t kVersion = 1;
// Must equal the number of bytes header() writes, 4 + 1 + 1 + 1; openSeed reads the version and
// the two ids at offsets 4, 5 and 6 and splits the representation here.
constexpr std::size_t kHeaderBytes = 7;  // magic, version, algorithm id, access-control id

// Stored as byte 5 of each representation, so a changed number would make keys sealed earlier
// unreadable.
enum class Algorithm : std::uint8_t {
    mlDsa65 = 1,
    mlKem768 = 2,
};

std::size_t seedBytes(Algorithm algorithm) {
    return algorithm == Algorithm::mlDsa65 ? crypto::kMlDsa65SeedBytes : crypto::kMlKem768SeedBytes;
}

const char* algorithmName(Algorithm algorithm) { return algorithm == Algorithm::mlDsa65 ? "ML-DSA-65" : "ML-KEM-768"; }

[[noreturn]] void fail(SecureEnclaveErrorCode code, const std::string& description) {
    throw CorvaneError(kSecureEnclaveErrorDomain, static_cast<std::int64_t>(code), description);
}

std::atomic<bool> forcedUnavailable{false};

// The self-test runs once per process; its outcome does not change while the code does not.
bool selfTestPassed() {
    static std::once_flag once;
    static bool passed = false;
    // Concurrent first callers wait for the one run. An exception that runSelfTest lets through
    // leaves the flag unset, so the next caller runs the test again.
    std::call_once(once, [] { passed = detail::runSelfTest(); });
    return passed;
}

// Every key operation starts here: the enclave must be usable, and the machine-bound key loaded.
SecretBytes usableEnclaveKey() {
    // Tested before the recalled key, so the switch also takes hold inside a scope that has
    // already read the key.
    if (forcedUnavailable.load()) fail(SecureEnclaveErrorCode::unavailable, "the secure enclave is not available");
    if (const SecretBytes* known = DeviceKeyReading::recalled()) return *known;
    SecretBytes key = detail::loadEnclaveKey();
    DeviceKeyReading::keep(key);
    if (!selfTestPassed()) fail(SecureEnclaveErrorCode::unavailable, "the secure enclave failed its self-test");
    return key;
}

Bytes header(Algorithm algorithm, EnclaveAccessControl accessControl) {
    return Bytes{kMagic[0], kMagic[1], kMagic[2], kMagic[3], kVersion, static_cast<std::uint8_t>(algorithm),
                 static_cast<std::uint8_t>(accessControl)};
}

Bytes sealSeed(Algorithm algorithm, EnclaveAccessControl accessControl, const SecretBytes& seed) {
    if (accessControl != EnclaveAccessControl::afterFirstUnlockThisDeviceOnly) {
        fail(SecureEnclaveErrorCode::invalidInput, "unknown access control");
    }
    SecretBytes key = usableEnclaveKey();
    // The header is both the readable start of the representation and the associated data, so
    // changing one of its bytes later makes opening fail.
    Bytes associated = header(algorithm, accessControl);
    Bytes nonce = crypto::secureRandomBytes(crypto::kChaChaPolyNonceBytes);
    Bytes sealed = crypto::chachaPolySeal(key, nonce, seed.data(), seed.size(), associated);
    Bytes representation = associated;
    // Appended whole, because openSeed takes everything after the header as nonce, ciphertext and
    // tag together: 7 + 12 + 32 + 16 = 67 bytes for ML-DSA-65, 99 for ML-KEM-768.
    representation.insert(representation.end(), sealed.begin(), sealed.end());
    return representation;
}

SecretBytes openSeed(Algorithm expected, const Bytes& representation) {
    constexpr std::size_t overhead = kHeaderBytes + crypto::kChaChaPolyNonceBytes + crypto::kChaChaPolyTagBytes;
    // The length is tested first because the checks from here on read bytes 0 to 6.
    if (representation.size() < overhead || std::memcmp(representation.data(), kMagic, sizeof(kMagic)) != 0 ||
        representation[4] != kVersion) {
        fail(SecureEnclaveErrorCode::malformedRepresentation, "not a secure enclave key representation");
    }
    std::uint8_t algorithmId = representation[5];
    if (algorithmId != static_cast<std::uint8_t>(Algorithm::mlDsa65) &&
        algorithmId != static_cast<std::uint8_t>(Algorithm::mlKem768)) {
        fail(SecureEnclaveErrorCode::malformedRepresentation, "unknown key algorithm in the representation");
    }
    // An unknown id was malformed; a known id of the other algorithm gets its own code, so a
    // caller can tell a mix-up from damage.
    if (algorithmId != static_cast<std::uint8_t>(expected)) {
        fail(SecureEnclaveErrorCode::wrongAlgorithm, std::string("the representation is not of an ") +
                                                         algorithmName(expected) + " key");
    }
    // The exact length can be checked only now, as it depends on the algorithm: 35 bytes of
    // overhead plus a seed of 32 or 64.
    if (representation[6] != static_cast<std::uint8_t>(EnclaveAccessControl::afterFirstUnlockThisDeviceOnly) ||
        representation.size() != overhead + seedBytes(expected)) {
        fail(SecureEnclaveErrorCode::malformedRepresentation, "malformed secure enclave key representation");
    }
    // Fetched after the shape checks, so a malformed representation is reported as such even when
    // the enclave is unavailable, and outside the try block, so a failure to get the key keeps its
    // own error code.
    SecretBytes key = usableEnclaveKey();
    Bytes associated(representation.begin(), representation.begin() + kHeaderBytes);
    Bytes combined(representation.begin() + kHeaderBytes, representation.end());
    try {
        return crypto::chachaPolyOpen(key, combined, associated);
    } catch (const CorvaneError&) {
        fail(SecureEnclaveErrorCode::representationNotAuthentic,
             "the representation was not made by this machine's secure enclave");
    }
}

}  // namespace

namespace {

std::shared_ptr<const detail::RestoredSigningKey> signingKeyOf(crypto::MlDsa65KeyPair pair) {
    return std::make_shared<const detail::RestoredSigningKey>(
        detail::RestoredSigningKey{std::move(pair.publicKey), crypto::MlDsa65SigningKey(pair.secretKey)});
}

std::shared_ptr<const detail::RestoredDecapsulationKey> decapsulationKeyOf(crypto::MlKem768KeyPair pair) {
    return std::make_shared<const detail::RestoredDecapsulationKey>(detail::RestoredDecapsulationKey{
        std::move(pair.publicKey), crypto::MlKem768DecapsulationKey(pair.secretKey)});
}

}  // namespace

MlDsa65EnclaveKey::MlDsa65EnclaveKey(Bytes representation, std::shared_ptr<const detail::RestoredSigningKey> key)
    : representation_(std::move(representation)), key_(std::move(key)) {}

MlDsa65EnclaveKey MlDsa65EnclaveKey::create(EnclaveAccessControl accessControl) {
    crypto::MlDsa65KeyPair pair = crypto::mlDsa65GenerateKeyPair();
    // Sealed before the pair is moved away, since the seed is read from it. If sealing throws, no
    // key object is made.
    Bytes representation = sealSeed(Algorithm::mlDsa65, accessControl, pair.seed);
    return MlDsa65EnclaveKey(std::move(representation), signingKeyOf(std::move(pair)));
}

MlDsa65EnclaveKey MlDsa65EnclaveKey::restore(const Bytes& dataRepresentation) {
    // Opened on every restore, so a representation of another machine or an altered one is refused
    // even when an equal one was restored before.
    SecretBytes seed = openSeed(Algorithm::mlDsa65, dataRepresentation);
    // The lambda borrows the seed, which outlives the call; on a cache hit the lambda is not
    // needed and the opened seed has served only as the check.
    return MlDsa65EnclaveKey(dataRepresentation, detail::restoredSigningKey(dataRepresentation, [&] {
                                 return signingKeyOf(crypto::mlDsa65KeyPairFromSeed(seed));
                             }));
}

// The reference stays valid while this object lives, even if the cache drops the entry, because
// key_ shares ownership of it.
const Bytes& MlDsa65EnclaveKey::publicKey() const { return key_->publicKey; }

Bytes MlDsa65EnclaveKey::sign(const Bytes& message, const Bytes& context) const {
    // A context of 255 bytes is accepted and one of 256 refused: ML-DSA encodes the context length
    // in a single byte.
    if (context.size() > crypto::kMlDsa65MaximumContextBytes) {
        fail(SecureEnclaveErrorCode::invalidInput, "signature context longer than 255 bytes");
    }
    return key_->signingKey.sign(message, context);
}

MlKem768EnclaveKey::MlKem768EnclaveKey(Bytes representation, std::shared_ptr<const detail::RestoredDecapsulationKey> key)
    : representation_(std::move(representation)), key_(std::move(key)) {}

MlKem768EnclaveKey MlKem768EnclaveKey::create(EnclaveAccessControl accessControl) {
    crypto::MlKem768KeyPair pair = crypto::mlKem768GenerateKeyPair();
    Bytes representation = sealSeed(Algorithm::mlKem768, accessControl, pair.seed);
    return MlKem768EnclaveKey(std::move(representation), decapsulationKeyOf(std::move(pair)));
}

MlKem768EnclaveKey MlKem768EnclaveKey::restore(const Bytes& dataRepresentation) {
    SecretBytes seed = openSeed(Algorithm::mlKem768, dataRepresentation);
    return MlKem768EnclaveKey(dataRepresentation, detail::restoredDecapsulationKey(dataRepresentation, [&] {
                                  return decapsulationKeyOf(crypto::mlKem768KeyPairFromSeed(seed));
                              }));
}

const Bytes& MlKem768EnclaveKey::publicKey() const { return key_->publicKey; }

SecretBytes MlKem768EnclaveKey::decapsulate(const Bytes& ciphertext) const {
    if (ciphertext.size() != crypto::kMlKem768CiphertextBytes) {
        fail(SecureEnclaveErrorCode::invalidInput, "ML-KEM-768 ciphertext must be 1088 bytes");
    }
    return key_->decapsulationKey.decapsulate(ciphertext);
}

// Goes through the same gate as sealing and opening and drops the key it gets. Exceptions other
// than CorvaneError, such as running out of memory, pass to the caller.
bool isAvailable() {
    try {
        usableEnclaveKey();
        return true;
    } catch (const CorvaneError&) {
        return false;
    }
}

bool platformCustodyAvailable() { return isAvailable(); }

#ifdef CORVANE_TESTING
void setUnavailableForTesting(bool unavailable) { forcedUnavailable.store(unavailable); }

void setMachineIdentifierForTesting(const std::optional<std::string>& identifier) {
    device_key::overrideMachineIdentifier(identifier);
}
#endif

}  // namespace corvane::secure_enclave
