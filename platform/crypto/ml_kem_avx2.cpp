// The 16-bit ML-KEM kernels (see ml_kem_avx2.hpp). As in lattice_avx2.cpp, only the code below
// the target pragma is compiled for AVX2, every header and every table comes before it, and no
// template of the standard library is instantiated under it.
//
// Products are signed Montgomery products with R = 2^16: for |a b| < 2^15 q the result
// (a b - m q) / 2^16, m = a b q^-1 mod 2^16, is below q in magnitude and congruent to a b R^-1.
// The twiddle factors are stored times R so that a product with one is the plain product.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/crypto/lattice_tables.hpp"
#include "platform/crypto/ml_kem_avx2.hpp"

namespace corvane::crypto::detail::avx2::kem16 {

namespace {

constexpr std::int32_t kQ = static_cast<std::int32_t>(detail::kem::kQ);
// q^-1 mod 2^16, as a signed 16-bit value: the Montgomery multiplier.
constexpr std::int32_t kQInverse = -3327;
static_assert(((kQ * kQInverse) & 0xffff) == 1);
// R = 2^16 mod q.
constexpr std::int32_t kMontgomery = (1 << 16) % kQ;
// R^2 mod q: a Montgomery product with it multiplies by R.
constexpr std::int32_t kMontgomerySquared = kMontgomery * kMontgomery % kQ;
// round(2^26 / q): Barrett's quotient estimate, (a * 20159 / 2^16 + 2^9) / 2^10, is round(a / q)
// closely enough that a - quotient q lies in [-q/2, q/2] for every 16-bit a.
constexpr std::int32_t kBarrettMultiplier = 20159;
static_assert(kBarrettMultiplier == ((1 << 26) + kQ / 2) / kQ);
// (q + 1) / 2, the value a message bit of one decodes to.
constexpr std::int32_t kHalfQ = (kQ + 1) / 2;
// Compress_1(x) = round(2x / q) mod 2 is one exactly for x in [833, 2496] (x in [0, q)): the
// values nearer q/2 than 0 or q.
constexpr std::int32_t kFirstOne = 833;
constexpr std::int32_t kLastOne = 2496;

// The representative of value mod q nearest zero.
constexpr std::int16_t centered(std::int64_t value) {
    std::int64_t reduced = ((value % kQ) + kQ) % kQ;
    return static_cast<std::int16_t>(reduced > kQ / 2 ? reduced - kQ : reduced);
}

// value * q^-1 mod 2^16 as a signed 16-bit value: the first factor of a Montgomery product by a
// known constant, computed once.
constexpr std::int16_t timesQInverse(std::int16_t value) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(value * kQInverse) & 0xffffU));
}

// kInverseScale = R^2 / 128 mod q: the last step of the inverse NTT divides by 128 and removes the
// R^-1 that every product of multiplySum carries.
constexpr std::int16_t kInverseScale = centered(static_cast<std::int64_t>(kMontgomerySquared) *
                                                 detail::kem::kInverse128);

constexpr std::int16_t zetaTimesR(int index) {
    return centered(static_cast<std::int64_t>(detail::kem::kZetas[static_cast<std::size_t>(index)]) * kMontgomery);
}

// Sixteen lanes of twiddle factors and the same times q^-1.
struct Twiddles {
    std::int16_t zeta[16];
    std::int16_t zetaQInverse[16];
};

// Layers whose butterflies span 16 or more coefficients use whole registers with one factor each:
// zeta[1..15] (the first four layers of the forward transform, the last four of the inverse).
constexpr Twiddles wideTwiddles() {
    Twiddles table{};
    for (int i = 0; i < 16; ++i) {
        table.zeta[i] = zetaTimesR(i);
        table.zetaQInverse[i] = timesQInverse(table.zeta[i]);
    }
    return table;
}

// The butterflies spanning 8, 4 and 2 coefficients work on 32 coefficients at a time, X = c[0..15]
// and Y = c[16..31], rearranged (see rearrange) into a register of the lower elements of the
// butterflies and one of the upper ones. This is the index, relative to the 32, of the coefficient
// that each lane of the lower register holds.
constexpr int lowerCoefficient(int length, int lane) {
    int half = lane / 8, within = lane % 8;
    if (length == 8) return 16 * half + within;
    if (length == 4) return 16 * half + (within < 4 ? within : within + 4);
    return 16 * half + 4 * (within / 2) + within % 2;  // length 2
}

// For each of the eight groups of 32 coefficients, the factors of a short layer, lane by lane:
// forward block b of length L uses zeta[128 / L + b], inverse zeta[256 / L - 1 - b].
struct ShortTwiddles {
    Twiddles groups[8];
};

constexpr ShortTwiddles shortTwiddles(int length, bool inverse) {
    ShortTwiddles table{};
    for (int group = 0; group < 8; ++group) {
        for (int lane = 0; lane < 16; ++lane) {
            int block = (32 * group + lowerCoefficient(length, lane)) / (2 * length);
            int index = inverse ? 256 / length - 1 - block : 128 / length + block;
            table.groups[group].zeta[lane] = zetaTimesR(index);
            table.groups[group].zetaQInverse[lane] = timesQInverse(table.groups[group].zeta[lane]);
        }
    }
    return table;
}

// The factors gamma_i of the degree-one products times R, on the odd lane of each pair (the even
// lanes are not used).
struct GammaTable {
    std::int16_t gamma[256];
    std::int16_t gammaQInverse[256];
};

constexpr GammaTable gammaTable() {
    GammaTable table{};
    for (int i = 0; i < 128; ++i) {
        std::int16_t gamma = centered(static_cast<std::int64_t>(detail::kem::kGammas[static_cast<std::size_t>(i)]) * kMontgomery);
        table.gamma[2 * i + 1] = gamma;
        table.gammaQInverse[2 * i + 1] = timesQInverse(gamma);
    }
    return table;
}

// Rejection sampling: for each 8-bit mask of accepted 16-bit lanes, the byte shuffle that moves
// the accepted lanes to the front, in order.
struct CompactionTable {
    std::uint8_t bytes[256][16];
};

constexpr CompactionTable compactionTable() {
    CompactionTable table{};
    for (int mask = 0; mask < 256; ++mask) {
        const AcceptedLanes accepted = acceptedLanes(mask);
        for (int next = 0; next < 8; ++next) {
            // 0x80 clears a byte: the lanes past the accepted ones are zero.
            int lane = accepted.lanes[next];
            table.bytes[mask][2 * next] = static_cast<std::uint8_t>(next < accepted.count ? 2 * lane : 0x80);
            table.bytes[mask][2 * next + 1] = static_cast<std::uint8_t>(next < accepted.count ? 2 * lane + 1 : 0x80);
        }
    }
    return table;
}

alignas(32) constexpr Twiddles kWide = wideTwiddles();
alignas(32) constexpr ShortTwiddles kForward8 = shortTwiddles(8, false);
alignas(32) constexpr ShortTwiddles kForward4 = shortTwiddles(4, false);
alignas(32) constexpr ShortTwiddles kForward2 = shortTwiddles(2, false);
alignas(32) constexpr ShortTwiddles kInverse8 = shortTwiddles(8, true);
alignas(32) constexpr ShortTwiddles kInverse4 = shortTwiddles(4, true);
alignas(32) constexpr ShortTwiddles kInverse2 = shortTwiddles(2, true);
alignas(32) constexpr GammaTable kGammas = gammaTable();
alignas(32) constexpr CompactionTable kCompaction = compactionTable();

}  // namespace

}  // namespace corvane::crypto::detail::avx2::kem16

#include "platform/crypto/avx2_target_begin.hpp"

namespace corvane::crypto::detail::avx2::kem16 {

namespace {

inline __m256i load(const void* address) { return _mm256_loadu_si256(static_cast<const __m256i*>(address)); }
inline void store(void* address, __m256i value) { _mm256_storeu_si256(static_cast<__m256i*>(address), value); }
inline __m256i broadcast(std::int32_t value) { return _mm256_set1_epi16(static_cast<short>(value)); }

// a * b * R^-1 mod q, with bQInverse = b q^-1 mod 2^16 given.
inline __m256i montgomery(__m256i a, __m256i b, __m256i bQInverse) {
    __m256i m = _mm256_mullo_epi16(a, bQInverse);
    return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(m, broadcast(kQ)));
}

// a mod q in [-q/2, q/2].
inline __m256i barrett(__m256i a) {
    __m256i quotient = _mm256_mulhi_epi16(a, broadcast(kBarrettMultiplier));
    quotient = _mm256_srai_epi16(_mm256_add_epi16(quotient, broadcast(1 << 9)), 10);
    return _mm256_sub_epi16(a, _mm256_mullo_epi16(quotient, broadcast(kQ)));
}

// a mod q in [0, q).
inline __m256i canonical(__m256i a) {
    a = barrett(a);
    return _mm256_add_epi16(a, _mm256_and_si256(_mm256_srai_epi16(a, 15), broadcast(kQ)));
}

// The three rearrangements between the natural order of X = c[0..15], Y = c[16..31] and the
// lower/upper registers of the 8-, 4- and 2-spans (lowerCoefficient). Each is its own inverse, and
// each takes the previous one's output.
inline void rearrange8(__m256i& x, __m256i& y) {
    __m256i lower = _mm256_permute2x128_si256(x, y, 0x20);
    y = _mm256_permute2x128_si256(x, y, 0x31);
    x = lower;
}

inline void rearrange4(__m256i& x, __m256i& y) {
    __m256i lower = _mm256_unpacklo_epi64(x, y);
    y = _mm256_unpackhi_epi64(x, y);
    x = lower;
}

inline void rearrange2(__m256i& x, __m256i& y) {
    __m256i lower = _mm256_blend_epi32(x, _mm256_slli_epi64(y, 32), 0xaa);
    y = _mm256_blend_epi32(_mm256_srli_epi64(x, 32), y, 0xaa);
    x = lower;
}

// Cooley-Tukey: (x, y) -> (x + zeta y, x - zeta y); each adds below q to the bound.
inline void forwardButterfly(__m256i& x, __m256i& y, __m256i zeta, __m256i zetaQInverse) {
    __m256i t = montgomery(y, zeta, zetaQInverse);
    y = _mm256_sub_epi16(x, t);
    x = _mm256_add_epi16(x, t);
}

// Gentleman-Sande: (x, y) -> (x + y, zeta (y - x)); the sum doubles the bound, the product is below q.
inline void inverseButterfly(__m256i& x, __m256i& y, __m256i zeta, __m256i zetaQInverse) {
    __m256i t = x;
    x = _mm256_add_epi16(t, y);
    y = montgomery(_mm256_sub_epi16(y, t), zeta, zetaQInverse);
}

inline void shortForward(__m256i& x, __m256i& y, const Twiddles& twiddles) {
    forwardButterfly(x, y, load(twiddles.zeta), load(twiddles.zetaQInverse));
}

inline void shortInverse(__m256i& x, __m256i& y, const Twiddles& twiddles) {
    inverseButterfly(x, y, load(twiddles.zeta), load(twiddles.zetaQInverse));
}

// Sixteen 12-bit values from 24 bytes, twelve per 128-bit half (the 24 bytes are read through a
// copy unless 32 are readable).
inline __m256i unpack12(const std::uint8_t* bytes, bool thirtyTwoReadable) {
    __m256i raw;
    if (thirtyTwoReadable) {
        raw = load(bytes);
    } else {
        alignas(32) std::uint8_t buffer[32] = {};
        std::memcpy(buffer, bytes, 24);
        raw = load(buffer);
    }
    raw = _mm256_permutevar8x32_epi32(raw, _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
    // Lane 2i takes bytes 3i and 3i + 1, lane 2i + 1 bytes 3i + 1 and 3i + 2 (of its half).
    const __m256i gather = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11, 0, 1, 1, 2, 3, 4, 4, 5,
                                            6, 7, 7, 8, 9, 10, 10, 11);
    __m256i pairs = _mm256_shuffle_epi8(raw, gather);
    return _mm256_blend_epi16(_mm256_and_si256(pairs, broadcast(0x0fff)), _mm256_srli_epi16(pairs, 4), 0xaa);
}

}  // namespace

void ntt(std::int16_t* f) {
    int k = 1;
    for (int length = 128; length >= 16; length /= 2) {
        for (int start = 0; start < 256; start += 2 * length, ++k) {
            __m256i zeta = broadcast(kWide.zeta[k]), zetaQInverse = broadcast(kWide.zetaQInverse[k]);
            for (int j = start; j < start + length; j += 16) {
                __m256i x = load(f + j), y = load(f + j + length);
                forwardButterfly(x, y, zeta, zetaQInverse);
                store(f + j, x);
                store(f + j + length, y);
            }
        }
    }
    // Seven layers add below 7q to |f| < q: below 2^15 throughout.
    for (int group = 0; group < 8; ++group) {
        __m256i x = load(f + 32 * group), y = load(f + 32 * group + 16);
        rearrange8(x, y);
        shortForward(x, y, kForward8.groups[group]);
        rearrange4(x, y);
        shortForward(x, y, kForward4.groups[group]);
        rearrange2(x, y);
        shortForward(x, y, kForward2.groups[group]);
        rearrange2(x, y);
        rearrange4(x, y);
        rearrange8(x, y);
        store(f + 32 * group, barrett(x));
        store(f + 32 * group + 16, barrett(y));
    }
}

void inverseNttOfProducts(std::int16_t* f) {
    // From |f| <= q/2 each layer at most doubles the bound: four layers reach 8q, then a reduction,
    // then three more reach 4q.
    for (int group = 0; group < 8; ++group) {
        __m256i x = barrett(load(f + 32 * group)), y = barrett(load(f + 32 * group + 16));
        rearrange8(x, y);
        rearrange4(x, y);
        rearrange2(x, y);
        shortInverse(x, y, kInverse2.groups[group]);
        rearrange2(x, y);
        shortInverse(x, y, kInverse4.groups[group]);
        rearrange4(x, y);
        shortInverse(x, y, kInverse8.groups[group]);
        rearrange8(x, y);
        inverseButterfly(x, y, broadcast(kWide.zeta[15 - group]), broadcast(kWide.zetaQInverse[15 - group]));
        store(f + 32 * group, barrett(x));
        store(f + 32 * group + 16, barrett(y));
    }
    int k = 7;
    for (int length = 32; length <= 128; length *= 2) {
        for (int start = 0; start < 256; start += 2 * length, --k) {
            __m256i zeta = broadcast(kWide.zeta[k]), zetaQInverse = broadcast(kWide.zetaQInverse[k]);
            for (int j = start; j < start + length; j += 16) {
                __m256i x = load(f + j), y = load(f + j + length);
                inverseButterfly(x, y, zeta, zetaQInverse);
                store(f + j, x);
                store(f + j + length, y);
            }
        }
    }
    const __m256i scale = broadcast(kInverseScale), scaleQInverse = broadcast(timesQInverse(kInverseScale));
    for (int j = 0; j < 256; j += 16) store(f + j, montgomery(load(f + j), scale, scaleQInverse));
}

void multiplySum(std::int16_t* out, const std::int16_t* const* f, const std::int16_t* const* g, std::size_t count) {
    // Swaps the two coefficients of each pair.
    const __m256i swapPairs = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                                               4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    for (int j = 0; j < 256; j += 16) {
        // For pairs (a0, a1), (b0, b1): same = (a0 b0, a1 b1), crossed = (a0 b1, a1 b0), summed over
        // the terms; each product is below q, so the sums stay below 4q.
        __m256i same = _mm256_setzero_si256(), crossed = _mm256_setzero_si256();
        for (std::size_t n = 0; n < count; ++n) {
            __m256i a = load(f[n] + j), b = load(g[n] + j);
            __m256i bQInverse = _mm256_mullo_epi16(b, broadcast(kQInverse));
            same = _mm256_add_epi16(same, montgomery(a, b, bQInverse));
            crossed = _mm256_add_epi16(crossed, montgomery(a, _mm256_shuffle_epi8(b, swapPairs),
                                                           _mm256_shuffle_epi8(bQInverse, swapPairs)));
        }
        // (a0 b0 + gamma a1 b1, a0 b1 + a1 b0): the gamma product moves from the odd lane down, the
        // crossed sum from the even lane up.
        __m256i high = montgomery(same, load(kGammas.gamma + j), load(kGammas.gammaQInverse + j));
        __m256i even = _mm256_add_epi16(same, _mm256_srli_epi32(high, 16));
        __m256i odd = _mm256_add_epi16(crossed, _mm256_slli_epi32(crossed, 16));
        store(out + j, barrett(_mm256_blend_epi16(even, odd, 0xaa)));
    }
}

void fromProducts(std::int16_t* f) {
    const __m256i factor = broadcast(kMontgomerySquared), factorQInverse = broadcast(timesQInverse(kMontgomerySquared));
    for (int j = 0; j < 256; j += 16) store(f + j, montgomery(load(f + j), factor, factorQInverse));
}

void add(std::int16_t* f, const std::int16_t* g) {
    for (int j = 0; j < 256; j += 16) store(f + j, _mm256_add_epi16(load(f + j), load(g + j)));
}

void centeredBinomial2(const std::uint8_t* bytes, std::int16_t* f) {
    const __m128i ones = _mm_set1_epi8(0x55), pairs = _mm_set1_epi8(0x33), low = _mm_set1_epi8(0x0f);
    for (int i = 0; i < 128; i += 16) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        // Each 2-bit field counts the set bits of its pair: per byte x0, y0, x1, y1 from the bottom.
        __m128i counts = _mm_add_epi8(_mm_and_si128(b, ones), _mm_and_si128(_mm_srli_epi16(b, 1), ones));
        __m128i x = _mm_and_si128(counts, pairs), y = _mm_and_si128(_mm_srli_epi16(counts, 2), pairs);
        // x - y + 2 in each nibble: in [0, 4], so no nibble borrows from the next.
        __m128i shifted = _mm_sub_epi8(_mm_add_epi8(x, _mm_set1_epi8(0x22)), y);
        __m128i first = _mm_sub_epi8(_mm_and_si128(shifted, low), _mm_set1_epi8(2));
        __m128i second = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(shifted, 4), low), _mm_set1_epi8(2));
        store(f + 2 * i, _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(first, second)));
        store(f + 2 * i + 16, _mm256_cvtepi8_epi16(_mm_unpackhi_epi8(first, second)));
    }
}

std::size_t rejectUniform(std::int16_t* out, std::size_t wanted, const std::uint8_t* bytes, std::size_t size) {
    std::size_t count = 0;
    for (std::size_t offset = 0; offset + 24 <= size && count < wanted; offset += 24) {
        __m256i candidates = unpack12(bytes + offset, offset + 32 <= size);
        __m256i accepted = _mm256_cmpgt_epi16(broadcast(kQ), candidates);
        // One bit per lane: lanes 0-7 in bits 0-7, lanes 8-15 in bits 16-23.
        unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(accepted, accepted)));
        unsigned masks[2] = {mask & 0xffU, (mask >> 16) & 0xffU};
        __m128i halves[2] = {_mm256_castsi256_si128(candidates), _mm256_extracti128_si256(candidates, 1)};
        for (int half = 0; half < 2; ++half) {
            __m128i packed = _mm_shuffle_epi8(halves[half],
                                              _mm_load_si128(reinterpret_cast<const __m128i*>(kCompaction.bytes[masks[half]])));
            std::size_t taken = static_cast<std::size_t>(__builtin_popcount(masks[half]));
            if (wanted - count >= 8) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), packed);
            } else {
                alignas(16) std::int16_t lanes[8];
                _mm_store_si128(reinterpret_cast<__m128i*>(lanes), packed);
                if (taken > wanted - count) taken = wanted - count;
                std::memcpy(out + count, lanes, taken * sizeof(std::int16_t));
            }
            count += taken;
        }
    }
    return count;
}

void encode12(const std::int16_t* f, std::uint8_t* out) {
    // Pairs into 24-bit values (v0 + 2^12 v1), then three bytes of each 32-bit lane.
    const __m256i pairFactors = _mm256_set1_epi32(1 | (1 << 28));
    const __m256i gather = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8,
                                            9, 10, 12, 13, 14, -1, -1, -1, -1);
    for (int j = 0; j < 256; j += 16) {
        __m256i pairs = _mm256_madd_epi16(canonical(load(f + j)), pairFactors);
        __m256i packed = _mm256_shuffle_epi8(pairs, gather);
        alignas(32) std::uint8_t buffer[32];
        store(buffer, packed);
        std::memcpy(out, buffer, 12);
        std::memcpy(out + 12, buffer + 16, 12);
        out += 24;
    }
}

std::uint32_t decode12(const std::uint8_t* in, std::int16_t* f) {
    __m256i unreduced = _mm256_setzero_si256();
    for (int j = 0; j < 256; j += 16) {
        std::size_t offset = 24 * static_cast<std::size_t>(j / 16);
        __m256i values = unpack12(in + offset, offset + 32 <= 384);
        __m256i tooLarge = _mm256_cmpgt_epi16(values, broadcast(kQ - 1));
        unreduced = _mm256_or_si256(unreduced, tooLarge);
        store(f + j, _mm256_sub_epi16(values, _mm256_and_si256(tooLarge, broadcast(kQ))));
    }
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(unreduced));
}

void compress10(const std::int16_t* f, std::uint8_t* out) {
    // round(2^10 x / q) = (x * 645083 + 1049723) / 2^21 for every x in [0, q) (checked for each x),
    // in 32-bit lanes.
    const __m256i multiplier = _mm256_set1_epi32(645083), rounding = _mm256_set1_epi32(1049723);
    const __m256i mask = _mm256_set1_epi32(0x3ff);
    // Pairs into 20-bit values, pairs of those into 40 bits of each 64-bit lane, five bytes each.
    const __m256i pairFactors = _mm256_set1_epi32(1 | (1 << 26));
    const __m256i gather = _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 4, 8, 9,
                                            10, 11, 12, -1, -1, -1, -1, -1, -1);
    for (int j = 0; j < 256; j += 16) {
        __m256i x = canonical(load(f + j));
        __m256i lowWide = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(x));
        __m256i highWide = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(x, 1));
        lowWide = _mm256_and_si256(_mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(lowWide, multiplier), rounding), 21), mask);
        highWide = _mm256_and_si256(_mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(highWide, multiplier), rounding), 21), mask);
        __m256i compressed = _mm256_permute4x64_epi64(_mm256_packus_epi32(lowWide, highWide), 0xd8);
        __m256i pairs = _mm256_madd_epi16(compressed, pairFactors);
        __m256i quads = _mm256_srli_epi64(_mm256_sllv_epi32(pairs, _mm256_setr_epi32(12, 0, 12, 0, 12, 0, 12, 0)), 12);
        __m256i packed = _mm256_shuffle_epi8(quads, gather);
        alignas(32) std::uint8_t buffer[32];
        store(buffer, packed);
        std::memcpy(out, buffer, 10);
        std::memcpy(out + 10, buffer + 16, 10);
        out += 20;
    }
}

void compress4(const std::int16_t* f, std::uint8_t* out) {
    // round(16 x / q) = ((16 x + (q - 1) / 2) * 20159 / 2^16) / 2^10 for every x in [0, q) (checked
    // for each x); the dividend stays below 2^16 unsigned.
    const __m256i nibblePairs = _mm256_set1_epi16(0x1001);
    for (int j = 0; j < 256; j += 64) {
        __m256i nibbles[4];
        for (int part = 0; part < 4; ++part) {
            __m256i x = canonical(load(f + j + 16 * part));
            __m256i dividend = _mm256_add_epi16(_mm256_slli_epi16(x, 4), broadcast((kQ - 1) / 2));
            nibbles[part] = _mm256_and_si256(
                _mm256_srli_epi16(_mm256_mulhi_epu16(dividend, broadcast(kBarrettMultiplier)), 10), broadcast(0x0f));
        }
        // Bytes, then two nibbles to a byte, then back in order (each pack interleaves the halves).
        __m256i first = _mm256_maddubs_epi16(_mm256_packus_epi16(nibbles[0], nibbles[1]), nibblePairs);
        __m256i second = _mm256_maddubs_epi16(_mm256_packus_epi16(nibbles[2], nibbles[3]), nibblePairs);
        __m256i packed = _mm256_packus_epi16(first, second);
        store(out + j / 2, _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    }
}

void decompress10(const std::uint8_t* in, std::int16_t* f) {
    // Lane k of each half takes the two bytes that hold bits 10k..10k+9 of its ten bytes; the
    // multiplication lifts them to the top of the lane, dropping the bits above.
    const __m256i gather = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9, 0, 1, 1, 2, 2, 3, 3, 4, 5, 6,
                                            6, 7, 7, 8, 8, 9);
    const __m256i lift = _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1);
    for (int j = 0; j < 256; j += 16) {
        alignas(32) std::uint8_t buffer[32] = {};
        std::memcpy(buffer, in, 10);
        std::memcpy(buffer + 16, in + 10, 10);
        __m256i values = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(load(buffer), gather), lift), 6);
        // (y q + 2^9) / 2^10 as a rounding product of y 2^5 and q.
        store(f + j, _mm256_mulhrs_epi16(_mm256_slli_epi16(values, 5), broadcast(kQ)));
        in += 20;
    }
}

void decompress4(const std::uint8_t* in, std::int16_t* f) {
    // Eight bytes in both halves; each byte to two lanes, bytes 0-3 feeding the lower half and
    // 4-7 the upper one.
    const __m256i gather = _mm256_setr_epi8(0, -1, 0, -1, 1, -1, 1, -1, 2, -1, 2, -1, 3, -1, 3, -1, 4, -1, 4, -1, 5, -1,
                                            5, -1, 6, -1, 6, -1, 7, -1, 7, -1);
    for (int j = 0; j < 256; j += 16) {
        std::uint64_t eight;
        std::memcpy(&eight, in + j / 2, 8);
        __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi64x(static_cast<long long>(eight)), gather);
        __m256i values = _mm256_blend_epi16(_mm256_and_si256(bytes, broadcast(0x0f)), _mm256_srli_epi16(bytes, 4), 0xaa);
        // (y q + 8) / 16 as a rounding product of y 2^11 and q.
        store(f + j, _mm256_mulhrs_epi16(_mm256_slli_epi16(values, 11), broadcast(kQ)));
    }
}

void addMessage(const std::uint8_t* message, std::int16_t* f) {
    const __m256i bits = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                                           static_cast<short>(0x8000));
    for (int j = 0; j < 256; j += 16) {
        std::uint16_t sixteen;
        std::memcpy(&sixteen, message + j / 8, 2);
        __m256i set = _mm256_cmpeq_epi16(_mm256_and_si256(broadcast(sixteen), bits), bits);
        store(f + j, _mm256_add_epi16(load(f + j), _mm256_and_si256(set, broadcast(kHalfQ))));
    }
}

void messageOfDifference(const std::int16_t* v, const std::int16_t* w, std::uint8_t* message) {
    for (int j = 0; j < 256; j += 32) {
        __m256i ones[2];
        for (int part = 0; part < 2; ++part) {
            __m256i x = canonical(_mm256_sub_epi16(load(v + j + 16 * part), load(w + j + 16 * part)));
            ones[part] = _mm256_and_si256(_mm256_cmpgt_epi16(x, broadcast(kFirstOne - 1)),
                                          _mm256_cmpgt_epi16(broadcast(kLastOne + 1), x));
        }
        __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(ones[0], ones[1]), 0xd8);
        std::uint32_t thirtyTwo = static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
        std::memcpy(message + j / 8, &thirtyTwo, 4);
    }
}

}  // namespace corvane::crypto::detail::avx2::kem16

#include "platform/crypto/avx2_target_end.hpp"
