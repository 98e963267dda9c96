/*
 * Runs key generation, encryption and decryption one coefficient and one sponge at a time. Seeds
 * become polynomials through SHAKE, secret vectors move into the NTT domain, products pile up
 * there pair by pair, and results are packed into bytes, for a ciphertext after the inverse
 * transform and rounding. Arithmetic starts from coefficients in [0, q), so a sum stays below 2q
 * and one conditional subtraction restores the range. Calls share nothing but their arguments; a
 * public key must be expanded, or a secret vector decoded, before it is used.
 */
#include "platform/crypto/ml_kem_portable.hpp"

#include <cstring>

#include "platform/crypto/keccak.hpp"
#include "platform/crypto/lattice_common.hpp"

namespace corvane::crypto::detail::kem_portable {

namespace {

using detail::kem::kCbdBytes;
using detail::kem::kCipherUBytes;
using detail::kem::kDu;
using detail::kem::kDv;
using detail::kem::kGammas;
using detail::kem::kInverse128;
using detail::kem::kK;
using detail::kem::kN;
using detail::kem::kPolyBytes;
using detail::kem::kQ;
using detail::kem::kVectorBytes;
using detail::kem::kZetas;

// For a < 2q: a mod q, without a branch.
inline std::uint32_t subtractQIfNeeded(std::uint32_t a) {
    // For a below q the subtraction wraps and sets bit 31, which becomes an all-ones mask that
    // adds q back: 5 turns into 2^32 - 3324 and then 5 again, while 3330 turns into 1 and stays.
    a -= kQ;
    return a + (kQ & (0U - (a >> 31)));
}

// Barrett reduction for any 32-bit a: floor(2^32 / q) leaves a remainder below 2q.
inline std::uint32_t reduce(std::uint32_t a) {
    // The quotient is at most one too small, so the subtraction below cannot wrap. For a = 3329 it
    // is 0, and the remainder 3329 still needs the final step.
    std::uint32_t quotient = static_cast<std::uint32_t>((static_cast<std::uint64_t>(a) * 1290167U) >> 32);
    return subtractQIfNeeded(a - quotient * kQ);
}

// The product must fit in 32 bits, which holds even when one operand is a difference below 2q:
// 3328 * 6657 = 22154496.
inline std::uint32_t multiplyModQ(std::uint32_t a, std::uint32_t b) { return reduce(a * b); }

// Compress_d(x) = round(2^d x / q) mod 2^d. The division by q is a multiplication that is exact
// for every dividend below 2^22 (d <= 10), so it takes the same time for every x.
inline std::uint32_t compress(std::uint32_t x, unsigned d) {
    // Adding q / 2 first rounds to nearest. The mask wraps the top of the range to zero: x = 3328
    // with d = 10 gives 3409536 / 3329 = 1024, which becomes 0.
    std::uint64_t dividend = (static_cast<std::uint64_t>(x) << d) + kQ / 2;
    return static_cast<std::uint32_t>((dividend * 2580335U) >> 33) & ((1U << d) - 1);
}

inline std::uint32_t decompress(std::uint32_t y, unsigned d) { return (y * kQ + (1U << (d - 1))) >> d; }

// Seven layers, from distance 128 down to 2, use 1 + 2 + ... + 64 = 127 zetas, one per block, from
// index 1 upwards. Stopping at distance 2 leaves the 128 pairs that multiplyAccumulate works on.
void ntt(Poly& f) {
    std::size_t k = 1;
    for (std::size_t length = 128; length >= 2; length /= 2) {
        for (std::size_t start = 0; start < kN; start += 2 * length) {
            std::uint32_t zeta = kZetas[k++];
            for (std::size_t j = start; j < start + length; ++j) {
                std::uint32_t t = multiplyModQ(zeta, f[j + length]);
                // The upper half is written first because it needs the old f[j]. Adding q keeps
                // the difference between 1 and 2q - 1, so it does not wrap.
                f[j + length] = subtractQIfNeeded(f[j] + kQ - t);
                f[j] = subtractQIfNeeded(f[j] + t);
            }
        }
    }
}

// Undoes the layers of ntt in reverse order, so distances grow and the zetas are taken backwards
// from index 127.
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
    // Each of the seven layers doubles the values, so the factor 2^7 = 128 is taken out once at
    // the end.
    for (auto& coefficient : f) coefficient = multiplyModQ(coefficient, kInverse128);
}

// accumulator += f * g in the NTT domain: 128 products of degree-one polynomials mod X^2 - gamma.
void multiplyAccumulate(Poly& accumulator, const Poly& f, const Poly& g) {
    for (std::size_t i = 0; i < kN / 2; ++i) {
        std::uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
        // a1 * b1 is reduced before it meets gamma, since a product of three factors near q would
        // pass 2^32. Two products of reduced factors add up to at most 2 * 3328^2 = 22151168.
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
        // The XOR is nonzero just when the subtraction changed the value: 3330 becomes 1 and marks
        // the flag, 3328 stays and adds nothing.
        unreduced |= reduced ^ coefficient;
        coefficient = reduced;
    }
    return unreduced;
}

// Appends to `a` (which holds `count` values) the 12-bit values of `bytes` below q, up to 256 in
// all, and returns the new count. Public data: rejection by branch is fine.
std::size_t rejectUniform(Poly& a, std::size_t count, const std::uint8_t* bytes, std::size_t size) {
    for (std::size_t offset = 0; offset + 3 <= size && count < kN; offset += 3) {
        // Three bytes hold two candidates: 01 23 45 in hex gives 0x301 = 769 and 0x452 = 1106,
        // both kept.
        std::uint32_t d1 = bytes[offset] | ((bytes[offset + 1] & 0x0fU) << 8);
        std::uint32_t d2 = (bytes[offset + 1] >> 4) | (static_cast<std::uint32_t>(bytes[offset + 2]) << 4);
        if (d1 < kQ) a[count++] = d1;
        // The first candidate may have taken the last free place, so the count is checked again.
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
        // A block is 168 bytes, a multiple of three, so no candidate is split between two blocks.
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
            // Each nibble gives one coefficient, the sum of its low two bits minus the sum of its
            // high two: binary 1101 gives 1 - 2 = -1, kept as 3328.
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


}  // namespace

bool expandPublicKey(const std::uint8_t* encryptionKey, PublicKey& key, std::uint8_t* publicKeyHash) {
    std::uint32_t unreduced = 0;
    for (std::size_t i = 0; i < kK; ++i) unreduced |= decode12(encryptionKey + i * kPolyBytes, key.t[i]);
    expandMatrix(encryptionKey + kVectorBytes, key.a);
    std::array<std::uint8_t, 32> hash = sha3_256(encryptionKey, kMlKem768PublicKeyBytes);
    std::memcpy(publicKeyHash, hash.data(), hash.size());
    return unreduced == 0;
}

void decodeSecretVector(const std::uint8_t* decryptionKey, PolyVector& s) {
    // The flag of values not below q says something of the secret: it is not looked at.
    for (std::size_t i = 0; i < kK; ++i) static_cast<void>(decode12(decryptionKey + i * kPolyBytes, s[i]));
}

void keyGen(const std::uint8_t* rho, const std::uint8_t* sigma, std::uint8_t* encryptionKey,
            std::uint8_t* decryptionKey) {
    Matrix a;
    expandMatrix(rho, a);
    Wiped<PolyVector> s;
    Wiped<PolyVector> e;
    // The order fixes the nonces, 0 to 2 for s and 3 to 5 for e; another order would derive a
    // different key from the same sigma.
    Poly* noise[2 * kK] = {&s.value[0], &s.value[1], &s.value[2], &e.value[0], &e.value[1], &e.value[2]};
    sampleNoise(sigma, 0, noise, 2 * kK);
    for (auto& poly : s.value) ntt(poly);
    for (auto& poly : e.value) ntt(poly);

    for (std::size_t i = 0; i < kK; ++i) {
        Wiped<Poly> t;
        // The sum starts from e, already in the NTT domain, so t = A s + e needs no inverse
        // transform. The secret is stored in that domain too, ready for decrypt to multiply.
        t.value = e.value[i];
        for (std::size_t j = 0; j < kK; ++j) multiplyAccumulate(t.value, a[i][j], s.value[j]);
        encode12(t.value, encryptionKey + i * kPolyBytes);
        encode12(s.value[i], decryptionKey + i * kPolyBytes);
    }
    std::memcpy(encryptionKey + kVectorBytes, rho, 32);
}

void encrypt(const PublicKey& key, const std::uint8_t* message, const std::uint8_t* randomness,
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
        // The indices of a are swapped against keyGen, which multiplies by the transposed matrix
        // without expanding a second one.
        for (std::size_t j = 0; j < kK; ++j) multiplyAccumulate(u.value, key.a[j][i], y.value[j]);
        // e1 was never transformed, so the sum must leave the NTT domain before the two are added.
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
        // The mask adds 1665 for a set bit and 0 for a clear one, without a branch on the message.
        v.value[i] = subtractQIfNeeded(v.value[i] + ((0U - bit) & ((kQ + 1) / 2)));
        v.value[i] = compress(v.value[i], kDv);
    }
    detail::packBits(v.value.data(), kN, kDv, ciphertext + kCipherUBytes);
}

void decrypt(const PolyVector& s, const std::uint8_t* ciphertext, std::uint8_t* message) {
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
    // The loop below ORs single bits in, so the buffer has to start at zero.
    std::memset(message, 0, 32);
    for (std::size_t i = 0; i < kN; ++i) {
        // The difference is the message term plus small noise. One-bit compression gives 1 from
        // 833 to 2496 and 0 elsewhere: 1700 gives 5064 / 3329 = 1, while 3300 gives 8264 / 3329 =
        // 2, whose low bit is 0.
        std::uint32_t difference = subtractQIfNeeded(decompress(v[i], kDv) + kQ - w.value[i]);
        message[i / 8] |= static_cast<std::uint8_t>(compress(difference, 1) << (i % 8));
    }
}

}  // namespace corvane::crypto::detail::kem_portable
