#include "platform/crypto/ml_kem.hpp"

#include <cstring>
#include <memory>
#include <variant>

#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/keccak.hpp"
#include "platform/crypto/keccak_x4_sponges.hpp"
#include "platform/crypto/lattice_common.hpp"
#include "platform/crypto/lattice_tables.hpp"
#include "platform/crypto/lattice_vector.hpp"
#include "platform/crypto/ml_kem_parameters.hpp"
#include "platform/crypto/ml_kem_vector.hpp"
#include "platform/crypto/random.hpp"

namespace corvane::crypto {

namespace {

using detail::Wiped;

using detail::kem::kCbdBytes;
using detail::kem::kCipherUBytes;
using detail::kem::kDu;
using detail::kem::kDv;
using detail::kem::kK;
using detail::kem::kN;
using detail::kem::kPolyBytes;
using detail::kem::kQ;
using detail::kem::kVectorBytes;

// The portable code. Coefficients are kept fully reduced in [0, q).
using Poly = std::array<std::uint32_t, kN>;
using PolyVector = std::array<Poly, kK>;
using Matrix = std::array<PolyVector, kK>;

using detail::kem::kGammas;
using detail::kem::kInverse128;
using detail::kem::kZetas;

// For a < 2q: a mod q, without a branch.
inline std::uint32_t subtractQIfNeeded(std::uint32_t a) {
    a -= kQ;
    return a + (kQ & (0U - (a >> 31)));
}

// Barrett reduction for any 32-bit a: floor(2^32 / q) leaves a remainder below 2q.
inline std::uint32_t reduce(std::uint32_t a) {
    std::uint32_t quotient = static_cast<std::uint32_t>((static_cast<std::uint64_t>(a) * 1290167U) >> 32);
    return subtractQIfNeeded(a - quotient * kQ);
}

inline std::uint32_t multiplyModQ(std::uint32_t a, std::uint32_t b) { return reduce(a * b); }

// Compress_d(x) = round(2^d x / q) mod 2^d. The division by q is a multiplication that is exact
// for every dividend below 2^22 (d <= 10), so it takes the same time for every x.
inline std::uint32_t compress(std::uint32_t x, unsigned d) {
    std::uint64_t dividend = (static_cast<std::uint64_t>(x) << d) + kQ / 2;
    return static_cast<std::uint32_t>((dividend * 2580335U) >> 33) & ((1U << d) - 1);
}

inline std::uint32_t decompress(std::uint32_t y, unsigned d) { return (y * kQ + (1U << (d - 1))) >> d; }

void ntt(Poly& f) {
    std::size_t k = 1;
    for (std::size_t length = 128; length >= 2; length /= 2) {
        for (std::size_t start = 0; start < kN; start += 2 * length) {
            std::uint32_t zeta = kZetas[k++];
            for (std::size_t j = start; j < start + length; ++j) {
                std::uint32_t t = multiplyModQ(zeta, f[j + length]);
                f[j + length] = subtractQIfNeeded(f[j] + kQ - t);
                f[j] = subtractQIfNeeded(f[j] + t);
            }
        }
    }
}

void inverseNtt(Poly& f) {
    std::size_t k = 127;
    for (std::size_t length = 2; length <= 128; length *= 2) {
        for (std::size_t start = 0; start < kN; start += 2 * length) {
            std::uint32_t zeta = kZetas[k--];
            for (std::size_t j = start; j < start + length; ++j) {
                std::uint32_t t = f[j];
                f[j] = subtractQIfNeeded(t + f[j + length]);
                f[j + length] = multiplyModQ(zeta, f[j + length] + kQ - t);
            }
        }
    }
    for (auto& coefficient : f) coefficient = multiplyModQ(coefficient, kInverse128);
}

// accumulator += f * g in the NTT domain: 128 products of degree-one polynomials mod X^2 - gamma.
void multiplyAccumulate(Poly& accumulator, const Poly& f, const Poly& g) {
    for (std::size_t i = 0; i < kN / 2; ++i) {
        std::uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
        std::uint32_t c0 = reduce(a0 * b0 + multiplyModQ(a1, b1) * kGammas[i]);
        std::uint32_t c1 = reduce(a0 * b1 + a1 * b0);
        accumulator[2 * i] = subtractQIfNeeded(accumulator[2 * i] + c0);
        accumulator[2 * i + 1] = subtractQIfNeeded(accumulator[2 * i + 1] + c1);
    }
}

void addInto(Poly& target, const Poly& addend) {
    for (std::size_t i = 0; i < kN; ++i) target[i] = subtractQIfNeeded(target[i] + addend[i]);
}

void encode12(const Poly& f, std::uint8_t* out) { detail::packBits(f.data(), kN, 12, out); }

// Decodes 12-bit values and reduces them (constant time; values are below 2^12 < 2q). Returns
// nonzero when a value was not below q (a public key check; not looked at for a secret vector).
std::uint32_t decode12(const std::uint8_t* in, Poly& f) {
    detail::unpackBits(in, kN, 12, f.data());
    std::uint32_t unreduced = 0;
    for (auto& coefficient : f) {
        std::uint32_t reduced = subtractQIfNeeded(coefficient);
        unreduced |= reduced ^ coefficient;
        coefficient = reduced;
    }
    return unreduced;
}

// Appends to `a` (which holds `count` values) the 12-bit values of `bytes` below q, up to 256 in
// all, and returns the new count. Public data: rejection by branch is fine.
std::size_t rejectUniform(Poly& a, std::size_t count, const std::uint8_t* bytes, std::size_t size) {
    for (std::size_t offset = 0; offset + 3 <= size && count < kN; offset += 3) {
        std::uint32_t d1 = bytes[offset] | ((bytes[offset + 1] & 0x0fU) << 8);
        std::uint32_t d2 = (bytes[offset + 1] >> 4) | (static_cast<std::uint32_t>(bytes[offset + 2]) << 4);
        if (d1 < kQ) a[count++] = d1;
        if (d2 < kQ && count < kN) a[count++] = d2;
    }
    return count;
}

// SampleNTT(rho ‖ j ‖ i): a polynomial in the NTT domain, by rejection.
void sampleNtt(const std::uint8_t* rho, std::uint8_t j, std::uint8_t i, Poly& a) {
    Shake128 xof;
    xof.absorb(rho, 32);
    xof.absorbByte(j);
    xof.absorbByte(i);
    std::uint8_t block[Shake128::kRateBytes];
    std::size_t count = 0;
    while (count < kN) {
        xof.squeeze(block, sizeof(block));
        count = rejectUniform(a, count, block, sizeof(block));
    }
}

// A[i][j] = SampleNTT(rho ‖ j ‖ i).
void expandMatrix(const std::uint8_t* rho, Matrix& a) {
    for (std::size_t i = 0; i < kK; ++i) {
        for (std::size_t j = 0; j < kK; ++j) sampleNtt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i), a[i][j]);
    }
}

// SamplePolyCBD_2 of 128 bytes.
void centeredBinomial(const std::uint8_t* bytes, Poly& f) {
    for (std::size_t i = 0; i < kCbdBytes; ++i) {
        std::uint32_t b = bytes[i];
        for (std::size_t half = 0; half < 2; ++half) {
            std::uint32_t nibble = (b >> (4 * half)) & 0x0fU;
            std::uint32_t x = (nibble & 1U) + ((nibble >> 1) & 1U);
            std::uint32_t y = ((nibble >> 2) & 1U) + ((nibble >> 3) & 1U);
            f[2 * i + half] = subtractQIfNeeded(x + kQ - y);
        }
    }
}

// polys[n] = SamplePolyCBD_2(PRF_2(seed, firstNonce + n)).
void sampleNoise(const std::uint8_t* seed, std::uint8_t firstNonce, Poly* const* polys, std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) {
        Wiped<std::array<std::uint8_t, kCbdBytes>> bytes;
        Shake256 prf;
        prf.absorb(seed, 32);
        prf.absorbByte(static_cast<std::uint8_t>(firstNonce + n));
        prf.squeeze(bytes.value.data(), kCbdBytes);
        centeredBinomial(bytes.value.data(), *polys[n]);
    }
}

// The parts of an encapsulation key that every encryption uses: the matrix and t in the NTT
// domain, decoded and expanded once.
struct PortablePublicKey {
    Matrix a;
    PolyVector t;
};

struct PkeKeys {
    std::array<std::uint8_t, kMlKem768PublicKeyBytes> encryptionKey{};
    std::array<std::uint8_t, kVectorBytes> decryptionKey{};
};

// K-PKE.KeyGen from (rho, sigma) = G(d ‖ k) into ek and dk_pke.
void pkeKeyGen(const std::uint8_t* rho, const std::uint8_t* sigma, PkeKeys& keys) {
    Matrix a;
    expandMatrix(rho, a);
    Wiped<PolyVector> s;
    Wiped<PolyVector> e;
    Poly* noise[2 * kK] = {&s.value[0], &s.value[1], &s.value[2], &e.value[0], &e.value[1], &e.value[2]};
    sampleNoise(sigma, 0, noise, 2 * kK);
    for (auto& poly : s.value) ntt(poly);
    for (auto& poly : e.value) ntt(poly);

    for (std::size_t i = 0; i < kK; ++i) {
        Wiped<Poly> t;
        t.value = e.value[i];
        for (std::size_t j = 0; j < kK; ++j) multiplyAccumulate(t.value, a[i][j], s.value[j]);
        encode12(t.value, keys.encryptionKey.data() + i * kPolyBytes);
        encode12(s.value[i], keys.decryptionKey.data() + i * kPolyBytes);
    }
    std::memcpy(keys.encryptionKey.data() + kVectorBytes, rho, 32);
}

// K-PKE.Encrypt(ek, m, r) with ek already expanded.
void pkeEncrypt(const PortablePublicKey& key, const std::uint8_t* message, const std::uint8_t* randomness,
                std::uint8_t* ciphertext) {
    Wiped<PolyVector> y;
    Wiped<PolyVector> e1;
    Wiped<Poly> e2;
    Poly* noise[2 * kK + 1] = {&y.value[0], &y.value[1], &y.value[2], &e1.value[0], &e1.value[1], &e1.value[2],
                               &e2.value};
    sampleNoise(randomness, 0, noise, 2 * kK + 1);
    for (auto& poly : y.value) ntt(poly);

    Wiped<Poly> u;
    for (std::size_t i = 0; i < kK; ++i) {
        u.value.fill(0);
        for (std::size_t j = 0; j < kK; ++j) multiplyAccumulate(u.value, key.a[j][i], y.value[j]);
        inverseNtt(u.value);
        addInto(u.value, e1.value[i]);
        for (auto& coefficient : u.value) coefficient = compress(coefficient, kDu);
        detail::packBits(u.value.data(), kN, kDu, ciphertext + i * (kN * kDu / 8));
    }

    Wiped<Poly> v;
    v.value.fill(0);
    for (std::size_t j = 0; j < kK; ++j) multiplyAccumulate(v.value, key.t[j], y.value[j]);
    inverseNtt(v.value);
    addInto(v.value, e2.value);
    for (std::size_t i = 0; i < kN; ++i) {
        std::uint32_t bit = (message[i / 8] >> (i % 8)) & 1U;
        v.value[i] = subtractQIfNeeded(v.value[i] + ((0U - bit) & ((kQ + 1) / 2)));
        v.value[i] = compress(v.value[i], kDv);
    }
    detail::packBits(v.value.data(), kN, kDv, ciphertext + kCipherUBytes);
}

// K-PKE.Decrypt(dk_pke, c) into the 32-byte message, with s already decoded.
void pkeDecrypt(const PolyVector& s, const std::uint8_t* ciphertext, std::uint8_t* message) {
    Wiped<Poly> w;
    w.value.fill(0);
    Poly u;
    for (std::size_t i = 0; i < kK; ++i) {
        detail::unpackBits(ciphertext + i * (kN * kDu / 8), kN, kDu, u.data());
        for (auto& coefficient : u) coefficient = decompress(coefficient, kDu);
        ntt(u);
        multiplyAccumulate(w.value, s[i], u);
    }
    inverseNtt(w.value);
    Poly v;
    detail::unpackBits(ciphertext + kCipherUBytes, kN, kDv, v.data());
    std::memset(message, 0, 32);
    for (std::size_t i = 0; i < kN; ++i) {
        std::uint32_t difference = subtractQIfNeeded(decompress(v[i], kDv) + kQ - w.value[i]);
        message[i / 8] |= static_cast<std::uint8_t>(compress(difference, 1) << (i % 8));
    }
}

// The path is chosen per key: an expanded key keeps the representation it was expanded in.
using PublicPart = std::variant<PortablePublicKey, detail::kem_vector::PublicKey>;
using SecretPart = std::variant<PolyVector, detail::kem_vector::PolyVector>;

struct ExpansionOutcome {
    bool reduced;        // every coefficient of t was below q
    bool alongsideDone;  // the sponge asked for beside the key's hash was run
};

// Decodes t, expands the matrix and computes H(ek) on the path in use. On the vector path the
// sponge `alongside` (or null) runs in the same four-way batch as the hash and the matrix; the
// portable path leaves it to the caller. A coefficient of t not below q is reported: encapsulation refuses such a key, while a
// decapsulation key's own copy is only checked against its hash.
ExpansionOutcome expandPublicKey(const std::uint8_t* encryptionKey, PublicPart& part,
                                 std::array<std::uint8_t, 32>& publicKeyHash, const detail::SpongeTask* alongside) {
    if (detail::latticeVectorPath()) {
        auto& key = part.emplace<detail::kem_vector::PublicKey>();
        bool reduced = detail::kem_vector::expandPublicKey(encryptionKey, key, publicKeyHash.data(), alongside);
        return {reduced, alongside != nullptr};
    }
    auto& key = part.emplace<PortablePublicKey>();
    std::uint32_t unreduced = 0;
    for (std::size_t i = 0; i < kK; ++i) unreduced |= decode12(encryptionKey + i * kPolyBytes, key.t[i]);
    expandMatrix(encryptionKey + kVectorBytes, key.a);
    publicKeyHash = sha3_256(encryptionKey, kMlKem768PublicKeyBytes);
    return {unreduced == 0, false};
}

// K-PKE.Encrypt on the key's path.
void encrypt(const PublicPart& part, const std::uint8_t* message, const std::uint8_t* randomness,
             std::uint8_t* ciphertext) {
    if (const auto* key = std::get_if<detail::kem_vector::PublicKey>(&part)) {
        return detail::kem_vector::encrypt(*key, message, randomness, ciphertext);
    }
    pkeEncrypt(std::get<PortablePublicKey>(part), message, randomness, ciphertext);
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
    if (std::holds_alternative<detail::kem_vector::PublicKey>(expanded->publicPart)) {
        detail::kem_vector::decodeSecretVector(decryptionKey, expanded->s.emplace<detail::kem_vector::PolyVector>());
    } else {
        // The flag of values not below q says something of the secret: it is not looked at.
        auto& s = expanded->s.emplace<PolyVector>();
        for (std::size_t i = 0; i < kK; ++i) static_cast<void>(decode12(decryptionKey + i * kPolyBytes, s[i]));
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
    if (const auto* s = std::get_if<detail::kem_vector::PolyVector>(&key.s)) {
        detail::kem_vector::decrypt(*s, ciphertext.data(), message.value.data());
    } else {
        pkeDecrypt(std::get<PolyVector>(key.s), ciphertext.data(), message.value.data());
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
    if (detail::latticeVectorPath()) {
        detail::kem_vector::keyGen(rho, sigma, keys.value.encryptionKey.data(), keys.value.decryptionKey.data());
    } else {
        pkeKeyGen(rho, sigma, keys.value);
    }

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
