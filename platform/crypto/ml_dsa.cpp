#include "platform/crypto/ml_dsa.hpp"

#include <cstring>
#include <memory>

#include "platform/bounded_cache.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/keccak.hpp"
#include "platform/crypto/lattice_common.hpp"
#include "platform/crypto/lattice_sampling.hpp"
#include "platform/crypto/lattice_tables.hpp"
#include "platform/crypto/lattice_vector.hpp"
#include "platform/crypto/random.hpp"

namespace corvane::crypto {

namespace {

using detail::Wiped;

using detail::dsa::kN;
using detail::dsa::kQ;
constexpr std::size_t kK = 6;
constexpr std::size_t kL = 5;
constexpr std::int32_t kEta = 4;
constexpr std::int32_t kTau = 49;
constexpr std::int32_t kBeta = kTau * kEta;  // 196
constexpr std::int32_t kGamma1 = 1 << 19;
constexpr std::int32_t kGamma2 = (kQ - 1) / 32;  // 261888
constexpr std::size_t kOmega = 55;
constexpr unsigned kDroppedBits = 13;
constexpr std::size_t kCommitmentHashBytes = 48;  // lambda / 4

constexpr std::size_t kT1PolyBytes = kN * 10 / 8;      // 320
constexpr std::size_t kEtaPolyBytes = kN * 4 / 8;      // 128
constexpr std::size_t kT0PolyBytes = kN * 13 / 8;      // 416
constexpr std::size_t kZPolyBytes = kN * 20 / 8;       // 640
constexpr std::size_t kW1PolyBytes = kN * 4 / 8;       // 128

static_assert(32 + kK * kT1PolyBytes == kMlDsa65PublicKeyBytes);
static_assert(128 + (kL + kK) * kEtaPolyBytes + kK * kT0PolyBytes == kMlDsa65SecretKeyBytes);
static_assert(kCommitmentHashBytes + kL * kZPolyBytes + kOmega + kK == kMlDsa65SignatureBytes);

using Poly = std::array<std::int32_t, kN>;
template <std::size_t Size>
using PolyVector = std::array<Poly, Size>;
using Matrix = std::array<PolyVector<kL>, kK>;

// --- arithmetic mod q -----------------------------------------------------------------------

using detail::dsa::kQInverse;

// a * 2^-32 mod q, in (-q, q), for |a| < 2^31 q.
inline std::int32_t montgomeryReduce(std::int64_t a) {
    std::int32_t t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * kQInverse);
    return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}

// A representative of a mod q of absolute value below 6283010, for |a| < 2^31 - 2^22.
inline std::int32_t reduce32(std::int32_t a) {
    std::int32_t t = (a + (1 << 22)) >> 23;
    return a - t * kQ;
}

inline std::int32_t addQIfNegative(std::int32_t a) { return a + ((a >> 31) & kQ); }

// The representative in [0, q).
inline std::int32_t freeze(std::int32_t a) { return addQIfNegative(reduce32(a)); }

// For a in [0, q): a mod± q, in [-(q-1)/2, (q-1)/2].
inline std::int32_t centered(std::int32_t a) { return a - (kQ & (((kQ - 1) / 2 - a) >> 31)); }

inline std::int32_t absoluteValue(std::int32_t a) { return a - ((a >> 31) & (2 * a)); }

using detail::dsa::kInverseScale;
using detail::dsa::kZetas;

void portableNtt(Poly& w) {
    std::size_t m = 0;
    for (std::size_t length = 128; length >= 1; length /= 2) {
        for (std::size_t start = 0; start < kN; start += 2 * length) {
            std::int64_t zeta = kZetas[++m];
            for (std::size_t j = start; j < start + length; ++j) {
                std::int32_t t = montgomeryReduce(zeta * w[j + length]);
                w[j + length] = w[j] - t;
                w[j] = w[j] + t;
            }
        }
    }
}

// The inverse of ntt for a polynomial of pointwise products (see kInverseScale).
void portableInverseNttOfProducts(Poly& w) {
    std::size_t m = kN;
    for (std::size_t length = 1; length < kN; length *= 2) {
        for (std::size_t start = 0; start < kN; start += 2 * length) {
            std::int64_t zeta = -static_cast<std::int64_t>(kZetas[--m]);
            for (std::size_t j = start; j < start + length; ++j) {
                std::int32_t t = w[j];
                w[j] = reduce32(t + w[j + length]);
                w[j + length] = montgomeryReduce(zeta * (t - w[j + length]));
            }
        }
    }
    for (auto& coefficient : w) coefficient = montgomeryReduce(static_cast<std::int64_t>(kInverseScale) * coefficient);
}

void portablePointwiseAccumulate(Poly& accumulator, const Poly& a, const Poly& b) {
    for (std::size_t i = 0; i < kN; ++i) {
        accumulator[i] += montgomeryReduce(static_cast<std::int64_t>(a[i]) * b[i]);
    }
}

void ntt(Poly& w) {
    if (detail::latticeVectorPath()) return detail::avx2::mlDsaNtt(w.data());
    portableNtt(w);
}

void inverseNttOfProducts(Poly& w) {
    if (detail::latticeVectorPath()) return detail::avx2::mlDsaInverseNttOfProducts(w.data());
    portableInverseNttOfProducts(w);
}

void pointwiseAccumulate(Poly& accumulator, const Poly& a, const Poly& b) {
    if (detail::latticeVectorPath()) return detail::avx2::mlDsaPointwiseAccumulate(accumulator.data(), a.data(), b.data());
    portablePointwiseAccumulate(accumulator, a, b);
}

// product = NTT^-1(a ∘ b), coefficients in [0, q).
void multiplyInNttDomain(const Poly& a, const Poly& b, Poly& product) {
    product.fill(0);
    pointwiseAccumulate(product, a, b);
    inverseNttOfProducts(product);
    for (auto& coefficient : product) coefficient = freeze(coefficient);
}

// row i of NTT^-1(A ∘ v), coefficients in [0, q).
void matrixRowTimes(const Matrix& a, std::size_t row, const PolyVector<kL>& vector, Poly& out) {
    out.fill(0);
    for (std::size_t j = 0; j < kL; ++j) pointwiseAccumulate(out, a[row][j], vector[j]);
    for (auto& coefficient : out) coefficient = reduce32(coefficient);
    inverseNttOfProducts(out);
    for (auto& coefficient : out) coefficient = freeze(coefficient);
}

// --- rounding --------------------------------------------------------------------------------

// Decompose(r) for r in [0, q): r = r1 * 2 gamma2 + r0 with r0 in (-gamma2, gamma2], except that
// r1 = 16 becomes 0 with r0 one less. floor(x / 523776) is (x >> 9) / 1023, and that division is the
// multiplication below, exact for x < 2^24; nothing depends on r by a branch.
inline void decompose(std::int32_t r, std::int32_t& high, std::int32_t& low) {
    std::int32_t shifted = (r + kGamma2 - 1) >> 9;
    std::int32_t r1 = (shifted * 1025 + 1024) >> 20;
    std::int32_t r0 = r - r1 * 2 * kGamma2;
    std::int32_t wraps = (15 - r1) >> 31;  // all ones when r1 == 16
    high = r1 & 15;
    low = r0 + wraps;
}

inline std::int32_t highBits(std::int32_t r) {
    std::int32_t high = 0, low = 0;
    decompose(r, high, low);
    return high;
}

inline std::int32_t useHint(bool hint, std::int32_t r) {
    std::int32_t high = 0, low = 0;
    decompose(r, high, low);
    if (!hint) return high;
    return low > 0 ? (high + 1) & 15 : (high - 1) & 15;
}

// --- encodings -------------------------------------------------------------------------------

// BitPack(w, a, b): each coefficient as b - w in `bits` bits.
void packOffset(const Poly& w, std::int32_t b, unsigned bits, std::uint8_t* out) {
    std::array<std::uint32_t, kN> values{};
    for (std::size_t i = 0; i < kN; ++i) values[i] = static_cast<std::uint32_t>(b - w[i]);
    detail::packBits(values.data(), kN, bits, out);
    secureWipe(values.data(), sizeof(values));
}

void unpackOffset(const std::uint8_t* in, std::int32_t b, unsigned bits, Poly& w) {
    std::array<std::uint32_t, kN> values{};
    detail::unpackBits(in, kN, bits, values.data());
    for (std::size_t i = 0; i < kN; ++i) w[i] = b - static_cast<std::int32_t>(values[i]);
    secureWipe(values.data(), sizeof(values));
}

void packPlain(const Poly& w, unsigned bits, std::uint8_t* out) {
    std::array<std::uint32_t, kN> values{};
    for (std::size_t i = 0; i < kN; ++i) values[i] = static_cast<std::uint32_t>(w[i]);
    detail::packBits(values.data(), kN, bits, out);
}

void unpackPlain(const std::uint8_t* in, unsigned bits, Poly& w) {
    std::array<std::uint32_t, kN> values{};
    detail::unpackBits(in, kN, bits, values.data());
    for (std::size_t i = 0; i < kN; ++i) w[i] = static_cast<std::int32_t>(values[i]);
}

// --- sampling --------------------------------------------------------------------------------

// Appends to `a` (which holds `count` values) the 23-bit values of `bytes` below q, up to 256 in
// all, and returns the new count. Public data: rejection by branch is fine.
std::size_t rejectUniform(Poly& a, std::size_t count, const std::uint8_t* bytes, std::size_t size) {
    if (detail::latticeVectorPath()) {
        return count + detail::avx2::mlDsaRejectUniform(a.data() + count, kN - count, bytes, size);
    }
    for (std::size_t offset = 0; offset + 3 <= size && count < kN; offset += 3) {
        std::int32_t value = bytes[offset] | (bytes[offset + 1] << 8) | ((bytes[offset + 2] & 0x7f) << 16);
        if (value < kQ) a[count++] = value;
    }
    return count;
}

// RejNTTPoly(rho ‖ s ‖ r).
void sampleUniform(const std::uint8_t* rho, std::uint8_t column, std::uint8_t row, Poly& a) {
    Shake128 xof;
    xof.absorb(rho, 32);
    xof.absorbByte(column);
    xof.absorbByte(row);
    std::uint8_t block[Shake128::kRateBytes];
    std::size_t count = 0;
    while (count < kN) {
        xof.squeeze(block, sizeof(block));
        count = rejectUniform(a, count, block, sizeof(block));
    }
}

// Blocks squeezed at first for each matrix entry: 840 bytes give 280 candidates, each accepted with
// probability q / 2^23 (about 0.999); a short entry squeezes more.
constexpr std::size_t kMatrixFirstBlocks = 5;

// On the vector path four entries at a time from four sponges; a batch that would hold a single
// entry is left to the one-sponge code, which is cheaper for it.
void expandMatrix(const std::uint8_t* rho, Matrix& a) {
    constexpr std::size_t kEntries = kK * kL;
    std::size_t entry = 0;
    if (detail::latticeVectorPath()) {
        for (; entry + 2 <= kEntries; entry += 4) {
            std::array<std::array<std::uint8_t, 2>, 4> indices{};
            std::array<Poly, 4> spare;  // output of the lanes past the last entry, thrown away
            std::array<Poly*, 4> polys{};
            for (std::size_t lane = 0; lane < 4; ++lane) {
                std::size_t index = entry + lane;
                std::size_t row = index / kL, column = index % kL;
                indices[lane] = {static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(row)};
                polys[lane] = index < kEntries ? &a[row][column] : &spare[lane];
            }
            detail::sampleFourMatrixEntries<kMatrixFirstBlocks>(
                rho, indices, [&](std::size_t lane, const std::uint8_t* bytes, std::size_t size, std::size_t count) {
                    return rejectUniform(*polys[lane], count, bytes, size);
                });
        }
    }
    for (; entry < kEntries; ++entry) {
        std::size_t row = entry / kL, column = entry % kL;
        sampleUniform(rho, static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(row), a[row][column]);
    }
}

// RejBoundedPoly(rho' ‖ index) for eta = 4. The rejections depend on stream bytes that are thrown
// away, not on the coefficients kept, so their timing tells nothing about the secret.
void sampleBounded(const std::uint8_t* seed, std::uint16_t index, Poly& a) {
    Shake256 xof;
    xof.absorb(seed, 64);
    xof.absorbByte(static_cast<std::uint8_t>(index));
    xof.absorbByte(static_cast<std::uint8_t>(index >> 8));
    Wiped<std::array<std::uint8_t, Shake256::kRateBytes>> block;
    std::size_t count = 0;
    while (count < kN) {
        xof.squeeze(block.value.data(), block.value.size());
        for (std::size_t i = 0; i < block.value.size() && count < kN; ++i) {
            std::int32_t low = block.value[i] & 0x0f;
            std::int32_t high = block.value[i] >> 4;
            if (low < 9) a[count++] = kEta - low;
            if (high < 9 && count < kN) a[count++] = kEta - high;
        }
    }
}

// ExpandMask(rho'', kappa): l polynomials with coefficients in (-gamma1, gamma1]; on the vector
// path the first four from four sponges.
void expandMask(const std::uint8_t* seed, std::uint16_t kappa, PolyVector<kL>& y) {
    constexpr std::size_t kMaskBlocks = (kZPolyBytes + Shake256::kRateBytes - 1) / Shake256::kRateBytes;
    std::size_t r = 0;
    if (detail::latticeVectorPath()) {
        Wiped<std::array<std::array<std::uint8_t, 66>, 4>> inputs;
        for (std::size_t lane = 0; lane < 4; ++lane) {
            std::uint16_t index = static_cast<std::uint16_t>(kappa + lane);
            std::memcpy(inputs.value[lane].data(), seed, 64);
            inputs.value[lane][64] = static_cast<std::uint8_t>(index);
            inputs.value[lane][65] = static_cast<std::uint8_t>(index >> 8);
        }
        const std::uint8_t* in[4] = {inputs.value[0].data(), inputs.value[1].data(), inputs.value[2].data(),
                                     inputs.value[3].data()};
        Wiped<detail::avx2::KeccakX4State> state;
        detail::avx2::keccakX4Absorb(state.value, Shake256::kRateBytes, 0x1f, in, 66);
        Wiped<std::array<std::array<std::uint8_t, kMaskBlocks * Shake256::kRateBytes>, 4>> out;
        std::uint8_t* outs[4] = {out.value[0].data(), out.value[1].data(), out.value[2].data(), out.value[3].data()};
        detail::avx2::keccakX4SqueezeBlocks(state.value, Shake256::kRateBytes, outs, kMaskBlocks);
        for (; r < 4; ++r) unpackOffset(out.value[r].data(), kGamma1, 20, y[r]);
    }
    Wiped<std::array<std::uint8_t, kZPolyBytes>> bytes;
    for (; r < kL; ++r) {
        std::uint16_t index = static_cast<std::uint16_t>(kappa + r);
        Shake256 xof;
        xof.absorb(seed, 64);
        xof.absorbByte(static_cast<std::uint8_t>(index));
        xof.absorbByte(static_cast<std::uint8_t>(index >> 8));
        xof.squeeze(bytes.value.data(), bytes.value.size());
        unpackOffset(bytes.value.data(), kGamma1, 20, y[r]);
    }
}

// SampleInBall(c~): tau coefficients of ±1. The challenge ends up in the signature.
void sampleInBall(const std::uint8_t* commitmentHash, Poly& c) {
    Shake256 xof;
    xof.absorb(commitmentHash, kCommitmentHashBytes);
    std::uint8_t block[Shake256::kRateBytes];
    xof.squeeze(block, sizeof(block));
    std::uint64_t signs = 0;
    for (int i = 7; i >= 0; --i) signs = (signs << 8) | block[i];
    std::size_t position = 8;
    c.fill(0);
    for (std::size_t i = kN - kTau; i < kN; ++i) {
        std::size_t j = 0;
        do {
            if (position == sizeof(block)) {
                xof.squeeze(block, sizeof(block));
                position = 0;
            }
            j = block[position++];
        } while (j > i);
        c[i] = c[j];
        c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1U);
        signs >>= 1;
    }
}

// --- keys ------------------------------------------------------------------------------------

struct SecretKeyParts {
    std::array<std::uint8_t, 32> rho{};
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 64> tr{};
    PolyVector<kL> s1{};
    PolyVector<kK> s2{};
    PolyVector<kK> t0{};
};

void encodeSecretKey(const SecretKeyParts& parts, std::uint8_t* out) {
    std::memcpy(out, parts.rho.data(), 32);
    std::memcpy(out + 32, parts.key.data(), 32);
    std::memcpy(out + 64, parts.tr.data(), 64);
    out += 128;
    for (const auto& poly : parts.s1) {
        packOffset(poly, kEta, 4, out);
        out += kEtaPolyBytes;
    }
    for (const auto& poly : parts.s2) {
        packOffset(poly, kEta, 4, out);
        out += kEtaPolyBytes;
    }
    for (const auto& poly : parts.t0) {
        packOffset(poly, 1 << (kDroppedBits - 1), 13, out);
        out += kT0PolyBytes;
    }
}

void decodeSecretKey(const std::uint8_t* in, SecretKeyParts& parts) {
    std::memcpy(parts.rho.data(), in, 32);
    std::memcpy(parts.key.data(), in + 32, 32);
    std::memcpy(parts.tr.data(), in + 64, 64);
    in += 128;
    for (auto& poly : parts.s1) {
        unpackOffset(in, kEta, 4, poly);
        in += kEtaPolyBytes;
    }
    for (auto& poly : parts.s2) {
        unpackOffset(in, kEta, 4, poly);
        in += kEtaPolyBytes;
    }
    for (auto& poly : parts.t0) {
        unpackOffset(in, 1 << (kDroppedBits - 1), 13, poly);
        in += kT0PolyBytes;
    }
}

void hashTo(const std::uint8_t* data, std::size_t size, std::uint8_t* out, std::size_t outSize) {
    Shake256 h;
    h.absorb(data, size);
    h.squeeze(out, outSize);
}

// The bytes M' = 0 ‖ |ctx| ‖ ctx ‖ M of pure ML-DSA, absorbed after tr to give mu.
void messageRepresentative(const std::uint8_t* tr, const Bytes& context, const Bytes& message, std::uint8_t* mu) {
    Shake256 h;
    h.absorb(tr, 64);
    h.absorbByte(0);
    h.absorbByte(static_cast<std::uint8_t>(context.size()));
    h.absorb(context.data(), context.size());
    h.absorb(message.data(), message.size());
    h.squeeze(mu, 64);
}

void commitmentHash(const std::uint8_t* mu, const PolyVector<kK>& w1, std::uint8_t* out) {
    std::array<std::uint8_t, kK * kW1PolyBytes> encoded{};
    for (std::size_t i = 0; i < kK; ++i) packPlain(w1[i], 4, encoded.data() + i * kW1PolyBytes);
    Shake256 h;
    h.absorb(mu, 64);
    h.absorb(encoded.data(), encoded.size());
    h.squeeze(out, kCommitmentHashBytes);
}

// A secret key decoded once: s1, s2 and t0 in the NTT domain and the matrix expanded.
struct SigningExpansion {
    SecretKeyParts parts;
    Matrix a;
};

void checkContext(const Bytes& context) {
    if (context.size() > kMlDsa65MaximumContextBytes) {
        throwCryptoError(CryptoErrorCode::invalidLength, "ML-DSA-65 context must be at most 255 bytes");
    }
}

// What one signing attempt computes; everything that depends on the secret key is wiped on the way
// out. The challenge hash and the hints are the signature's own parts.
struct SigningScratch {
    Wiped<PolyVector<kL>> y;
    Wiped<PolyVector<kL>> yHat;
    Wiped<PolyVector<kK>> w;
    Wiped<PolyVector<kK>> w1;
    Wiped<PolyVector<kL>> z;
    Wiped<PolyVector<kK>> reduced;  // w - c s2
    Wiped<Poly> product;
    Wiped<Poly> c;
    std::array<std::uint8_t, kCommitmentHashBytes> challengeHash{};
    std::array<std::array<std::uint8_t, kN>, kK> hints{};
};

// rho'' = H(K ‖ rnd ‖ mu): the seed every attempt's mask is expanded from.
void deriveMaskSeed(const SecretKeyParts& key, const std::uint8_t* randomness, const std::uint8_t* mu,
                    std::array<std::uint8_t, 64>& maskSeed) {
    Shake256 h;
    h.absorb(key.key.data(), 32);
    h.absorb(randomness, 32);
    h.absorb(mu, 64);
    h.squeeze(maskSeed.data(), maskSeed.size());
}

// The commitment w = A y for the mask numbered kappa, and the challenge c drawn from its high bits.
void commitAndChallenge(const Matrix& a, const std::uint8_t* maskSeed, const std::uint8_t* mu, std::uint32_t kappa,
                        SigningScratch& s) {
    expandMask(maskSeed, static_cast<std::uint16_t>(kappa), s.y.value);
    s.yHat.value = s.y.value;
    for (auto& poly : s.yHat.value) ntt(poly);
    for (std::size_t i = 0; i < kK; ++i) {
        matrixRowTimes(a, i, s.yHat.value, s.w.value[i]);
        for (std::size_t n = 0; n < kN; ++n) s.w1.value[i][n] = highBits(s.w.value[i][n]);
    }
    commitmentHash(mu, s.w1.value, s.challengeHash.data());
    detail::declassify(s.challengeHash.data(), s.challengeHash.size());  // the signature's first part
    sampleInBall(s.challengeHash.data(), s.c.value);
    ntt(s.c.value);
}

// The response z = y + c s1; true when it is too large to reveal nothing about s1.
bool responseRejected(const SecretKeyParts& key, SigningScratch& s) {
    std::int32_t rejected = 0;
    for (std::size_t j = 0; j < kL; ++j) {
        multiplyInNttDomain(s.c.value, key.s1[j], s.product.value);
        for (std::size_t n = 0; n < kN; ++n) {
            s.z.value[j][n] = centered(freeze(s.y.value[j][n] + s.product.value[n]));
            rejected |= (kGamma1 - kBeta - 1 - absoluteValue(s.z.value[j][n])) >> 31;
        }
    }
    detail::declassify(&rejected, sizeof(rejected));
    return rejected != 0;
}

// w - c s2; true when its low bits are too large for the verifier to recover the high bits.
bool lowBitsRejected(const SecretKeyParts& key, SigningScratch& s) {
    std::int32_t rejected = 0;
    for (std::size_t i = 0; i < kK; ++i) {
        multiplyInNttDomain(s.c.value, key.s2[i], s.product.value);
        for (std::size_t n = 0; n < kN; ++n) {
            s.reduced.value[i][n] = freeze(s.w.value[i][n] - s.product.value[n]);
            std::int32_t high = 0, low = 0;
            decompose(s.reduced.value[i][n], high, low);
            rejected |= (kGamma2 - kBeta - 1 - absoluteValue(low)) >> 31;
        }
    }
    detail::declassify(&rejected, sizeof(rejected));
    return rejected != 0;
}

// The hints that let the verifier correct for the dropped t0; true when c t0 is too large or the
// hints too many to encode.
bool hintsRejected(const SecretKeyParts& key, SigningScratch& s) {
    std::int32_t rejected = 0;
    std::size_t hintCount = 0;
    for (std::size_t i = 0; i < kK; ++i) {
        multiplyInNttDomain(s.c.value, key.t0[i], s.product.value);
        for (std::size_t n = 0; n < kN; ++n) {
            std::int32_t ct0 = centered(s.product.value[n]);
            rejected |= (kGamma2 - 1 - absoluteValue(ct0)) >> 31;
            std::int32_t withT0 = freeze(s.reduced.value[i][n] + ct0);
            std::int32_t differs = highBits(withT0) ^ highBits(s.reduced.value[i][n]);
            s.hints[i][n] = static_cast<std::uint8_t>(((differs | -differs) >> 31) & 1);
            hintCount += s.hints[i][n];
        }
    }
    detail::declassify(&rejected, sizeof(rejected));
    detail::declassify(&hintCount, sizeof(hintCount));
    return rejected != 0 || hintCount > kOmega;
}

// The signature's encoding: the challenge hash, z, then the hints.
Bytes packSignature(const SigningScratch& s) {
    Bytes signature(kMlDsa65SignatureBytes, 0);
    std::uint8_t* out = signature.data();
    std::memcpy(out, s.challengeHash.data(), kCommitmentHashBytes);
    out += kCommitmentHashBytes;
    for (const auto& poly : s.z.value) {
        packOffset(poly, kGamma1, 20, out);
        out += kZPolyBytes;
    }
    // HintBitPack: the positions of the ones, then the running count per polynomial.
    std::size_t index = 0;
    for (std::size_t i = 0; i < kK; ++i) {
        for (std::size_t n = 0; n < kN; ++n) {
            if (s.hints[i][n] != 0) out[index++] = static_cast<std::uint8_t>(n);
        }
        out[kOmega + i] = static_cast<std::uint8_t>(index);
    }
    return signature;
}

// Attempts until one passes every rejection test, each with the next mask; a signature leaks
// nothing of the key that way, so the number of attempts is random and only bounded by the mask
// counter's range.
Bytes sign(const SigningExpansion& expansion, const Bytes& message, const Bytes& context,
           const std::uint8_t* randomness) {
    checkContext(context);
    const SecretKeyParts& key = expansion.parts;

    std::array<std::uint8_t, 64> mu{};
    messageRepresentative(key.tr.data(), context, message, mu.data());
    Wiped<std::array<std::uint8_t, 64>> maskSeed;
    deriveMaskSeed(key, randomness, mu.data(), maskSeed.value);

    SigningScratch scratch;
    for (std::uint32_t kappa = 0;; kappa += kL) {
        if (kappa > 0xffff - kL) throwCryptoError(CryptoErrorCode::operationFailed, "ML-DSA-65 signing did not finish");
        commitAndChallenge(expansion.a, maskSeed.value.data(), mu.data(), kappa, scratch);
        if (responseRejected(key, scratch)) continue;
        if (lowBitsRejected(key, scratch)) continue;
        if (hintsRejected(key, scratch)) continue;
        detail::declassify(scratch.hints.data(), sizeof(scratch.hints));  // the signature's last part
        return packSignature(scratch);
    }
}

// HintBitUnpack; false for an encoding that is not the one HintBitPack makes.
bool unpackHints(const std::uint8_t* in, std::array<std::array<bool, kN>, kK>& hints) {
    for (auto& row : hints) row.fill(false);
    std::size_t index = 0;
    for (std::size_t i = 0; i < kK; ++i) {
        std::size_t end = in[kOmega + i];
        if (end < index || end > kOmega) return false;
        std::size_t first = index;
        while (index < end) {
            if (index > first && in[index - 1] >= in[index]) return false;
            hints[i][in[index]] = true;
            ++index;
        }
    }
    for (std::size_t i = index; i < kOmega; ++i) {
        if (in[i] != 0) return false;
    }
    return true;
}

}  // namespace

MlDsa65KeyPair mlDsa65KeyPairFromSeed(const SecretBytes& seed) {
    if (seed.size() != kMlDsa65SeedBytes) {
        throwCryptoError(CryptoErrorCode::invalidLength, "ML-DSA-65 seed must be 32 bytes");
    }
    Wiped<std::array<std::uint8_t, 128>> expanded;  // rho ‖ rho' ‖ K
    {
        Shake256 h;
        h.absorb(seed.data(), seed.size());
        h.absorbByte(static_cast<std::uint8_t>(kK));
        h.absorbByte(static_cast<std::uint8_t>(kL));
        h.squeeze(expanded.value.data(), expanded.value.size());
    }
    Wiped<SecretKeyParts> parts;
    SecretKeyParts& key = parts.value;
    std::memcpy(key.rho.data(), expanded.value.data(), 32);
    const std::uint8_t* noiseSeed = expanded.value.data() + 32;
    std::memcpy(key.key.data(), expanded.value.data() + 96, 32);

    Matrix a;
    expandMatrix(key.rho.data(), a);
    for (std::size_t r = 0; r < kL; ++r) sampleBounded(noiseSeed, static_cast<std::uint16_t>(r), key.s1[r]);
    for (std::size_t r = 0; r < kK; ++r) sampleBounded(noiseSeed, static_cast<std::uint16_t>(r + kL), key.s2[r]);

    Wiped<PolyVector<kL>> s1Hat;
    s1Hat.value = key.s1;
    for (auto& poly : s1Hat.value) ntt(poly);

    MlDsa65KeyPair pair;
    pair.seed = seed;
    pair.publicKey.assign(kMlDsa65PublicKeyBytes, 0);
    std::memcpy(pair.publicKey.data(), key.rho.data(), 32);
    Wiped<Poly> t;
    Poly t1;
    for (std::size_t i = 0; i < kK; ++i) {
        matrixRowTimes(a, i, s1Hat.value, t.value);
        for (std::size_t n = 0; n < kN; ++n) {
            std::int32_t value = freeze(t.value[n] + key.s2[i][n]);
            // Power2Round: value = t1 * 2^13 + t0 with t0 in (-2^12, 2^12].
            t1[n] = (value + (1 << (kDroppedBits - 1)) - 1) >> kDroppedBits;
            key.t0[i][n] = value - (t1[n] << kDroppedBits);
        }
        packPlain(t1, 10, pair.publicKey.data() + 32 + i * kT1PolyBytes);
    }
    hashTo(pair.publicKey.data(), pair.publicKey.size(), key.tr.data(), key.tr.size());
    pair.secretKey = SecretBytes(kMlDsa65SecretKeyBytes);
    encodeSecretKey(key, pair.secretKey.data());
    return pair;
}

MlDsa65KeyPair mlDsa65GenerateKeyPair() {
    SecretBytes seed(kMlDsa65SeedBytes);
    secureRandomFill(seed.data(), seed.size());
    return mlDsa65KeyPairFromSeed(seed);
}

Bytes mlDsa65Sign(const SecretBytes& secretKey, const Bytes& message, const Bytes& context) {
    return MlDsa65SigningKey(secretKey).sign(message, context);
}

Bytes mlDsa65SignDeterministic(const SecretBytes& secretKey, const Bytes& message, const Bytes& context) {
    return MlDsa65SigningKey(secretKey).signDeterministic(message, context);
}

struct MlDsa65SigningKey::Expanded {
    SigningExpansion expansion;

    Expanded() = default;
    Expanded(const Expanded&) = delete;
    Expanded& operator=(const Expanded&) = delete;
    ~Expanded() { secureWipe(&expansion.parts, sizeof(expansion.parts)); }
};

MlDsa65SigningKey::MlDsa65SigningKey(const SecretBytes& secretKey) {
    if (secretKey.size() != kMlDsa65SecretKeyBytes) {
        throwCryptoError(CryptoErrorCode::malformedKey, "ML-DSA-65 secret key must be 4032 bytes");
    }
    auto expanded = std::make_unique<Expanded>();
    SecretKeyParts& key = expanded->expansion.parts;
    decodeSecretKey(secretKey.data(), key);
    for (auto& poly : key.s1) ntt(poly);
    for (auto& poly : key.s2) ntt(poly);
    for (auto& poly : key.t0) ntt(poly);
    expandMatrix(key.rho.data(), expanded->expansion.a);
    expanded_ = std::move(expanded);
}

MlDsa65SigningKey::MlDsa65SigningKey(MlDsa65SigningKey&&) noexcept = default;
MlDsa65SigningKey& MlDsa65SigningKey::operator=(MlDsa65SigningKey&&) noexcept = default;
MlDsa65SigningKey::~MlDsa65SigningKey() = default;

Bytes MlDsa65SigningKey::sign(const Bytes& message, const Bytes& context) const {
    Wiped<std::array<std::uint8_t, 32>> randomness;
    secureRandomFill(randomness.value.data(), randomness.value.size());
    return crypto::sign(expanded_->expansion, message, context, randomness.value.data());
}

Bytes MlDsa65SigningKey::signDeterministic(const Bytes& message, const Bytes& context) const {
    std::array<std::uint8_t, 32> zeros{};
    return crypto::sign(expanded_->expansion, message, context, zeros.data());
}

struct MlDsa65VerifyingKey::Expanded {
    Matrix a;
    PolyVector<kK> t1;  // t1 * 2^d in the NTT domain
    std::array<std::uint8_t, 64> tr;
};

MlDsa65VerifyingKey::MlDsa65VerifyingKey(const Bytes& publicKey) {
    if (publicKey.size() != kMlDsa65PublicKeyBytes) {
        throwCryptoError(CryptoErrorCode::malformedKey, "ML-DSA-65 public key must be 1952 bytes");
    }
    auto expanded = std::make_unique<Expanded>();
    expandMatrix(publicKey.data(), expanded->a);
    for (std::size_t i = 0; i < kK; ++i) {
        unpackPlain(publicKey.data() + 32 + i * kT1PolyBytes, 10, expanded->t1[i]);
        for (auto& coefficient : expanded->t1[i]) coefficient <<= kDroppedBits;
        ntt(expanded->t1[i]);
    }
    hashTo(publicKey.data(), publicKey.size(), expanded->tr.data(), expanded->tr.size());
    expanded_ = std::move(expanded);
}

MlDsa65VerifyingKey::MlDsa65VerifyingKey(MlDsa65VerifyingKey&&) noexcept = default;
MlDsa65VerifyingKey& MlDsa65VerifyingKey::operator=(MlDsa65VerifyingKey&&) noexcept = default;
MlDsa65VerifyingKey::~MlDsa65VerifyingKey() = default;

bool MlDsa65VerifyingKey::verify(const Bytes& message, const Bytes& signature, const Bytes& context) const {
    if (signature.size() != kMlDsa65SignatureBytes || context.size() > kMlDsa65MaximumContextBytes) return false;
    const Expanded& key = *expanded_;

    const std::uint8_t* commitment = signature.data();
    PolyVector<kL> z;
    for (std::size_t j = 0; j < kL; ++j) {
        unpackOffset(signature.data() + kCommitmentHashBytes + j * kZPolyBytes, kGamma1, 20, z[j]);
        for (std::int32_t coefficient : z[j]) {
            if (absoluteValue(coefficient) >= kGamma1 - kBeta) return false;
        }
    }
    std::array<std::array<bool, kN>, kK> hints{};
    if (!unpackHints(signature.data() + kCommitmentHashBytes + kL * kZPolyBytes, hints)) return false;

    std::array<std::uint8_t, 64> mu{};
    messageRepresentative(key.tr.data(), context, message, mu.data());

    Poly c;
    sampleInBall(commitment, c);
    ntt(c);
    for (auto& poly : z) ntt(poly);

    PolyVector<kK> w1;
    Poly approximation;
    for (std::size_t i = 0; i < kK; ++i) {
        approximation.fill(0);
        for (std::size_t j = 0; j < kL; ++j) pointwiseAccumulate(approximation, key.a[i][j], z[j]);
        for (std::size_t n = 0; n < kN; ++n) {
            approximation[n] = reduce32(approximation[n] - montgomeryReduce(static_cast<std::int64_t>(c[n]) * key.t1[i][n]));
        }
        inverseNttOfProducts(approximation);
        for (std::size_t n = 0; n < kN; ++n) w1[i][n] = useHint(hints[i][n], freeze(approximation[n]));
    }
    std::array<std::uint8_t, kCommitmentHashBytes> expected{};
    commitmentHash(mu.data(), w1, expected.data());
    return std::memcmp(expected.data(), commitment, kCommitmentHashBytes) == 0;
}

namespace {

// Distinct machine keys one process verifies: its own, and a few of earlier enrollments. An entry
// (the expanded matrix and t1) takes about 37 KB.
constexpr std::size_t kVerifyingKeyCacheEntries = 16;

}  // namespace

bool mlDsa65Verify(const Bytes& publicKey, const Bytes& message, const Bytes& signature, const Bytes& context) {
    // A key of the wrong length throws from the constructor, and is not kept. Expanding a key (the matrix from rho, t1 into the NTT domain) costs as much as a
    // verification; a key is expanded once and kept by the digest of its bytes.
    using SharedKey = std::shared_ptr<const MlDsa65VerifyingKey>;
    static BoundedCache<Sha256Digest, SharedKey> keys(kVerifyingKeyCacheEntries);
    const SharedKey key = *keys.findOrCompute(
        sha256(publicKey), [&] { return std::optional<SharedKey>(std::make_shared<const MlDsa65VerifyingKey>(publicKey)); });
    return key->verify(message, signature, context);
}

}  // namespace corvane::crypto
