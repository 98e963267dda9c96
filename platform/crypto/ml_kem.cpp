#include "platform/crypto/ml_kem.hpp"

#include <cstring>
#include <memory>
#include <variant>

#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/keccak.hpp"
#include "platform/crypto/keccak_x4_sponges.hpp"
#include "platform/crypto/lattice_common.hpp"
#include "platform/crypto/lattice_vector.hpp"
#include "platform/crypto/ml_kem_parameters.hpp"
#include "platform/crypto/ml_kem_portable.hpp"
#include "platform/crypto/ml_kem_vector.hpp"
#include "platform/crypto/random.hpp"

namespace corvane::crypto {

namespace {

using detail::Wiped;
using detail::kem::kK;
using detail::kem::kVectorBytes;
namespace portable = detail::kem_portable;
namespace vectorized = detail::kem_vector;

// ek and dk_pke as K-PKE.KeyGen writes them.
struct PkeKeys {
    std::array<std::uint8_t, kMlKem768PublicKeyBytes> encryptionKey{};
    std::array<std::uint8_t, kVectorBytes> decryptionKey{};
};

// The path is chosen per key: an expanded key keeps the representation it was expanded in.
using PublicPart = std::variant<portable::PublicKey, vectorized::PublicKey>;
using SecretPart = std::variant<portable::PolyVector, vectorized::PolyVector>;

struct ExpansionOutcome {
    bool reduced;        // every coefficient of t was below q
    bool alongsideDone;  // the sponge asked for beside the key's hash was run
};

// Decodes t, expands the matrix and computes H(ek) on the path in use. On the vector path the
// sponge `alongside` (or null) runs in the same four-way batch as the hash and the matrix; the
// portable path leaves it to the caller. A coefficient of t not below q is reported:
// encapsulation refuses such a key, while a decapsulation key's own copy is only checked against
// its hash.
ExpansionOutcome expandPublicKey(const std::uint8_t* encryptionKey, PublicPart& part,
                                 std::array<std::uint8_t, 32>& publicKeyHash, const detail::SpongeTask* alongside) {
    if (detail::latticeVectorPath()) {
        auto& key = part.emplace<vectorized::PublicKey>();
        bool reduced = vectorized::expandPublicKey(encryptionKey, key, publicKeyHash.data(), alongside);
        return {reduced, alongside != nullptr};
    }
    auto& key = part.emplace<portable::PublicKey>();
    return {portable::expandPublicKey(encryptionKey, key, publicKeyHash.data()), false};
}

// K-PKE.Encrypt on the key's path.
void encrypt(const PublicPart& part, const std::uint8_t* message, const std::uint8_t* randomness,
             std::uint8_t* ciphertext) {
    if (const auto* key = std::get_if<vectorized::PublicKey>(&part)) return vectorized::encrypt(*key, message, randomness, ciphertext);
    portable::encrypt(std::get<portable::PublicKey>(part), message, randomness, ciphertext);
}

MlKem768Encapsulation encapsulate(const Bytes& publicKey, const std::uint8_t* message) {
    if (publicKey.size() != kMlKem768PublicKeyBytes) {
        throwCryptoError(CryptoErrorCode::malformedKey, "ML-KEM-768 public key must be 1184 bytes");
    }
    auto part = std::make_unique<PublicPart>();
    std::array<std::uint8_t, 32> publicKeyHash{};
    // The modulus check of an encapsulation key: every 12-bit value must already be below q.
    if (!expandPublicKey(publicKey.data(), *part, publicKeyHash, nullptr).reduced) {
        throwCryptoError(CryptoErrorCode::malformedKey, "ML-KEM-768 public key is not reduced");
    }
    Wiped<std::array<std::uint8_t, 64>> keyAndRandomness;
    {
        Sha3_512 g;
        g.absorb(message, 32);
        g.absorb(publicKeyHash.data(), publicKeyHash.size());
        keyAndRandomness.value = g.finish();
    }
    MlKem768Encapsulation result;
    result.ciphertext.resize(kMlKem768CiphertextBytes);
    encrypt(*part, message, keyAndRandomness.value.data() + 32, result.ciphertext.data());
    result.sharedSecret = SecretBytes(keyAndRandomness.value.data(), kMlKem768SharedSecretBytes);
    return result;
}

}  // namespace

struct MlKem768DecapsulationKey::Expanded {
    SecretPart s;                                // dk_pke decoded: secret
    std::array<std::uint8_t, 32> rejectionSeed;  // z: secret
    std::array<std::uint8_t, 32> publicKeyHash;  // H(ek)
    PublicPart publicPart;

    Expanded() = default;
    Expanded(const Expanded&) = delete;
    Expanded& operator=(const Expanded&) = delete;
    ~Expanded() {
        std::visit([](auto& vector) { secureWipe(vector.data(), sizeof(vector)); }, s);
        secureWipe(rejectionSeed.data(), sizeof(rejectionSeed));
    }
};

namespace {

using Expanded = MlKem768DecapsulationKey::Expanded;

// Decodes and expands a decapsulation key, checking it. `alongside` as for expandPublicKey; the
// outcome says whether it was run.
std::unique_ptr<Expanded> expandSecretKey(const SecretBytes& secretKey, const detail::SpongeTask* alongside,
                                          bool& alongsideDone) {
    if (secretKey.size() != kMlKem768SecretKeyBytes) {
        throwCryptoError(CryptoErrorCode::malformedKey, "ML-KEM-768 secret key must be 2400 bytes");
    }
    const std::uint8_t* decryptionKey = secretKey.data();
    const std::uint8_t* encryptionKey = decryptionKey + kVectorBytes;
    const std::uint8_t* publicKeyHash = encryptionKey + kMlKem768PublicKeyBytes;
    const std::uint8_t* rejectionSeed = publicKeyHash + 32;
    auto expanded = std::make_unique<Expanded>();
    alongsideDone = expandPublicKey(encryptionKey, expanded->publicPart, expanded->publicKeyHash, alongside).alongsideDone;
    if (std::memcmp(expanded->publicKeyHash.data(), publicKeyHash, 32) != 0) {
        throwCryptoError(CryptoErrorCode::malformedKey, "ML-KEM-768 secret key fails its hash check");
    }
    if (std::holds_alternative<vectorized::PublicKey>(expanded->publicPart)) {
        vectorized::decodeSecretVector(decryptionKey, expanded->s.emplace<vectorized::PolyVector>());
    } else {
        portable::decodeSecretVector(decryptionKey, expanded->s.emplace<portable::PolyVector>());
    }
    std::memcpy(expanded->rejectionSeed.data(), rejectionSeed, 32);
    return expanded;
}

void checkCiphertextLength(const Bytes& ciphertext) {
    if (ciphertext.size() != kMlKem768CiphertextBytes) {
        throwCryptoError(CryptoErrorCode::invalidLength, "ML-KEM-768 ciphertext must be 1088 bytes");
    }
}

// The input z ‖ c of the implicit-rejection key J(z ‖ c).
using RejectionInput = std::array<std::uint8_t, 32 + kMlKem768CiphertextBytes>;

detail::SpongeTask rejectionKeyTask(const RejectionInput& input, std::array<std::uint8_t, 32>& rejectionKey) {
    return {Shake256::kRateBytes, 0x1f, input.data(), input.size(), rejectionKey.data(), rejectionKey.size()};
}

// ML-KEM.Decaps with the key expanded; `rejectionKey` is J(z ‖ c) when already computed, else null.
SecretBytes decapsulateExpanded(const Expanded& key, const Bytes& ciphertext, const std::uint8_t* rejectionKey) {
    checkCiphertextLength(ciphertext);
    Wiped<std::array<std::uint8_t, 32>> message;
    if (const auto* s = std::get_if<vectorized::PolyVector>(&key.s)) {
        vectorized::decrypt(*s, ciphertext.data(), message.value.data());
    } else {
        portable::decrypt(std::get<portable::PolyVector>(key.s), ciphertext.data(), message.value.data());
    }
    Wiped<std::array<std::uint8_t, 64>> keyAndRandomness;
    {
        Sha3_512 g;
        g.absorb(message.value.data(), 32);
        g.absorb(key.publicKeyHash.data(), 32);
        keyAndRandomness.value = g.finish();
    }
    // J(z ‖ c) unless given. Beside the re-encryption's noise it would hold a four-way batch for
    // its nine permutations: alone it takes less.
    Wiped<std::array<std::uint8_t, 32>> computedRejectionKey;
    if (rejectionKey == nullptr) {
        Shake256 j;
        j.absorb(key.rejectionSeed.data(), 32);
        j.absorb(ciphertext.data(), ciphertext.size());
        j.squeeze(computedRejectionKey.value.data(), 32);
        rejectionKey = computedRejectionKey.value.data();
    }
    std::array<std::uint8_t, kMlKem768CiphertextBytes> reencrypted{};
    encrypt(key.publicPart, message.value.data(), keyAndRandomness.value.data() + 32, reencrypted.data());

    // Implicit rejection: take the rejection key where the ciphertexts differ, chosen by a mask.
    std::uint8_t differs = detail::differenceMask(ciphertext.data(), reencrypted.data(), reencrypted.size());
    SecretBytes sharedSecret(kMlKem768SharedSecretBytes);
    for (std::size_t i = 0; i < kMlKem768SharedSecretBytes; ++i) {
        std::uint8_t accepted = keyAndRandomness.value[i];
        sharedSecret[i] = static_cast<std::uint8_t>(accepted ^ (differs & (accepted ^ rejectionKey[i])));
    }
    return sharedSecret;
}

}  // namespace

MlKem768DecapsulationKey::MlKem768DecapsulationKey(const SecretBytes& secretKey) {
    bool alongsideDone = false;
    expanded_ = expandSecretKey(secretKey, nullptr, alongsideDone);
}

MlKem768DecapsulationKey::MlKem768DecapsulationKey(MlKem768DecapsulationKey&&) noexcept = default;
MlKem768DecapsulationKey& MlKem768DecapsulationKey::operator=(MlKem768DecapsulationKey&&) noexcept = default;
MlKem768DecapsulationKey::~MlKem768DecapsulationKey() = default;

SecretBytes MlKem768DecapsulationKey::decapsulate(const Bytes& ciphertext) const {
    return decapsulateExpanded(*expanded_, ciphertext, nullptr);
}

MlKem768KeyPair mlKem768KeyPairFromSeed(const SecretBytes& seed) {
    if (seed.size() != kMlKem768SeedBytes) {
        throwCryptoError(CryptoErrorCode::invalidLength, "ML-KEM-768 seed must be 64 bytes");
    }
    // (rho, sigma) = G(d ‖ k)
    Wiped<std::array<std::uint8_t, 64>> rhoSigma;
    {
        Sha3_512 g;
        g.absorb(seed.data(), 32);
        g.absorbByte(static_cast<std::uint8_t>(kK));
        rhoSigma.value = g.finish();
    }
    const std::uint8_t* rho = rhoSigma.value.data();
    const std::uint8_t* sigma = rhoSigma.value.data() + 32;
    Wiped<PkeKeys> keys;
    auto keyGen = detail::latticeVectorPath() ? vectorized::keyGen : portable::keyGen;
    keyGen(rho, sigma, keys.value.encryptionKey.data(), keys.value.decryptionKey.data());

    MlKem768KeyPair pair;
    pair.seed = seed;
    pair.publicKey.assign(keys.value.encryptionKey.begin(), keys.value.encryptionKey.end());
    // dk = dk_pke ‖ ek ‖ H(ek) ‖ z
    pair.secretKey = SecretBytes(kMlKem768SecretKeyBytes);
    std::uint8_t* out = pair.secretKey.data();
    std::memcpy(out, keys.value.decryptionKey.data(), kVectorBytes);
    std::memcpy(out + kVectorBytes, pair.publicKey.data(), kMlKem768PublicKeyBytes);
    auto publicKeyHash = sha3_256(pair.publicKey.data(), pair.publicKey.size());
    std::memcpy(out + kVectorBytes + kMlKem768PublicKeyBytes, publicKeyHash.data(), 32);
    std::memcpy(out + kVectorBytes + kMlKem768PublicKeyBytes + 32, seed.data() + 32, 32);
    return pair;
}

MlKem768KeyPair mlKem768GenerateKeyPair() {
    SecretBytes seed(kMlKem768SeedBytes);
    secureRandomFill(seed.data(), seed.size());
    return mlKem768KeyPairFromSeed(seed);
}

MlKem768Encapsulation mlKem768Encapsulate(const Bytes& publicKey) {
    Wiped<std::array<std::uint8_t, 32>> message;
    secureRandomFill(message.value.data(), message.value.size());
    return encapsulate(publicKey, message.value.data());
}

MlKem768Encapsulation mlKem768EncapsulateDeterministic(const Bytes& publicKey,
                                                       const std::array<std::uint8_t, 32>& message) {
    return encapsulate(publicKey, message.data());
}

// The key is expanded for one use; on the vector path J(z ‖ c) shares the four-way run of the key's
// hash. A key or ciphertext of the wrong length is refused as the expanded key's calls refuse it.
SecretBytes mlKem768Decapsulate(const SecretBytes& secretKey, const Bytes& ciphertext) {
    bool alongsideDone = false;
    if (secretKey.size() != kMlKem768SecretKeyBytes || ciphertext.size() != kMlKem768CiphertextBytes) {
        return decapsulateExpanded(*expandSecretKey(secretKey, nullptr, alongsideDone), ciphertext, nullptr);
    }
    Wiped<RejectionInput> rejectionInput;
    std::memcpy(rejectionInput.value.data(), secretKey.data() + kMlKem768SecretKeyBytes - 32, 32);
    std::memcpy(rejectionInput.value.data() + 32, ciphertext.data(), ciphertext.size());
    Wiped<std::array<std::uint8_t, 32>> rejectionKey;
    detail::SpongeTask task = rejectionKeyTask(rejectionInput.value, rejectionKey.value);
    std::unique_ptr<Expanded> key = expandSecretKey(secretKey, &task, alongsideDone);
    return decapsulateExpanded(*key, ciphertext, alongsideDone ? rejectionKey.value.data() : nullptr);
}

}  // namespace corvane::crypto
