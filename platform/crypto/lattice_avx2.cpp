// The AVX2 kernels of ML-KEM and ML-DSA (see lattice_vector.hpp). Only this file is compiled for
// AVX2, by the target pragma below, and only after every header is in: an inline function of a
// shared header compiled here for AVX2 could otherwise be the copy the linker keeps for all.
// Every table is built at compile time above the pragma. The arithmetic is the portable code's,
// operation for operation, so both paths give the same representatives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/crypto/keccak.hpp"
#include "platform/crypto/lattice_tables.hpp"
#include "platform/crypto/lattice_vector.hpp"

namespace corvane::crypto::detail::avx2 {

namespace {

namespace dsac = detail::dsa;

// The layers of a transform whose butterflies span fewer than eight coefficients work on sixteen
// coefficients X = w[16g..16g+7], Y = w[16g+8..16g+15] rearranged into a vector of the lower
// elements and one of the upper ones (see split and join). This is the coefficient index held by
// each lane of the lower vector, relative to 16g.
constexpr int lowerLaneIndex(int length, int lane) {
    // Each row is the element order that split gives its lower vector for that length, so the two
    // must change together. For length 2 the 64-bit unpack works inside each 128-bit half, which
    // puts 8, 9 before 4, 5.
    constexpr int kLength4[8] = {0, 1, 2, 3, 8, 9, 10, 11};
    constexpr int kLength2[8] = {0, 1, 8, 9, 4, 5, 12, 13};
    constexpr int kLength1[8] = {0, 2, 8, 10, 4, 6, 12, 14};
    return length == 4 ? kLength4[lane] : length == 2 ? kLength2[lane] : kLength1[lane];
}

// One row of eight zetas for each group of sixteen coefficients, in the lane order of split, so
// that shortLayer can load a row straight into its butterfly.
struct LaneTable {
    std::int32_t values[16][8];
};

// ML-DSA forward layer: block b uses zetas[256 / (2L) + b]; inverse: -zetas[256 / L - 1 - b].
constexpr LaneTable dsaLaneZetas(int length, bool inverse) {
    LaneTable table{};
    for (int group = 0; group < 16; ++group) {
        for (int lane = 0; lane < 8; ++lane) {
            // For length 2, group 1, lane 2 the coefficient is 16 + 8 = 24, which lies in block 24
            // / 4 = 6. The forward index is then 64 + 6 = 70 and the inverse one 128 - 1 - 6 =
            // 121.
            int block = (16 * group + lowerLaneIndex(length, lane)) / (2 * length);
            int index = inverse ? 256 / length - 1 - block : 128 / length + block;
            std::int32_t zeta = dsac::kZetas[static_cast<std::size_t>(index)];
            table.values[group][lane] = inverse ? -zeta : zeta;
        }
    }
    return table;
}

struct ZetaList {
    std::int32_t values[256];
};

constexpr ZetaList dsaZetas() {
    ZetaList list{};
    for (int i = 0; i < 256; ++i) list.values[i] = dsac::kZetas[static_cast<std::size_t>(i)];
    return list;
}

// For each 8-bit mask of accepted lanes, the accepted lane numbers first, for the compaction.
struct CompactionTable {
    std::int32_t lanes[256][8];
};

constexpr CompactionTable compactionTable() {
    CompactionTable table{};
    for (int mask = 0; mask < 256; ++mask) {
        const AcceptedLanes accepted = acceptedLanes(mask);
        // Mask 0b00100101 gives the row 0, 2, 5, 0, 0, 0, 0, 0. The trailing zeros merely repeat
        // lane 0, and keepBelow stops before them by counting the mask's bits.
        for (int next = 0; next < 8; ++next) table.lanes[mask][next] = accepted.lanes[next];
    }
    return table;
}

// Only lengths 4, 2 and 1 need tables by lane; from length 8 up a whole vector shares one zeta,
// which is broadcast from kDsaZetas.
alignas(32) constexpr LaneTable kDsaForward4 = dsaLaneZetas(4, false);
alignas(32) constexpr LaneTable kDsaForward2 = dsaLaneZetas(2, false);
alignas(32) constexpr LaneTable kDsaForward1 = dsaLaneZetas(1, false);
alignas(32) constexpr LaneTable kDsaInverse4 = dsaLaneZetas(4, true);
alignas(32) constexpr LaneTable kDsaInverse2 = dsaLaneZetas(2, true);
alignas(32) constexpr LaneTable kDsaInverse1 = dsaLaneZetas(1, true);
alignas(32) constexpr ZetaList kDsaZetas = dsaZetas();
alignas(32) constexpr CompactionTable kCompaction = compactionTable();
// A plain pointer, so nothing of std::array is instantiated under the AVX2 pragma.
constexpr const std::uint64_t* kRoundConstants = crypto::kKeccakRoundConstants.data();


}  // namespace

}  // namespace corvane::crypto::detail::avx2

#include "platform/crypto/avx2_target_begin.hpp"

namespace corvane::crypto::detail::avx2 {

namespace {

// --- Keccak ---------------------------------------------------------------------------------

template <int Shift>
inline __m256i rotateLeft(__m256i value) {
    if constexpr (Shift == 0) {
        return value;
    } else {
        // AVX2 has no 64-bit rotate instruction, so it is put together from two shifts.
        return _mm256_or_si256(_mm256_slli_epi64(value, Shift), _mm256_srli_epi64(value, 64 - Shift));
    }
}

// Register a[i] holds lane i of all four states, and every operation works within 64-bit elements,
// so the states never mix. The aligned loads and stores rely on the alignas(32) of KeccakX4State.
void permute(KeccakX4State& state) {
    __m256i a[25];
    for (int i = 0; i < 25; ++i) a[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(state.lanes[i]));
    for (int round = 0; round < 24; ++round) {
        __m256i c[5], d[5];
        for (int x = 0; x < 5; ++x) {
            c[x] = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a[x], a[x + 5]), _mm256_xor_si256(a[x + 10], a[x + 15])),
                                    a[x + 20]);
        }
        // (x + 4) % 5 is the column to the left, written so that the index never goes negative.
        for (int x = 0; x < 5; ++x) d[x] = _mm256_xor_si256(c[(x + 4) % 5], rotateLeft<1>(c[(x + 1) % 5]));
        __m256i b[25];
        // The column parities d are folded in while each lane is rotated and moved to its new
        // place: lane x + 5y goes to y + 5((2x + 3y) % 5), so a[6], with x = y = 1, lands in b[1].
        // A second array is needed because the moves would overwrite lanes not yet read.
        b[0] = _mm256_xor_si256(a[0], d[0]);
        b[10] = rotateLeft<1>(_mm256_xor_si256(a[1], d[1]));
        b[20] = rotateLeft<62>(_mm256_xor_si256(a[2], d[2]));
        b[5] = rotateLeft<28>(_mm256_xor_si256(a[3], d[3]));
        b[15] = rotateLeft<27>(_mm256_xor_si256(a[4], d[4]));
        b[16] = rotateLeft<36>(_mm256_xor_si256(a[5], d[0]));
        b[1] = rotateLeft<44>(_mm256_xor_si256(a[6], d[1]));
        b[11] = rotateLeft<6>(_mm256_xor_si256(a[7], d[2]));
        b[21] = rotateLeft<55>(_mm256_xor_si256(a[8], d[3]));
        b[6] = rotateLeft<20>(_mm256_xor_si256(a[9], d[4]));
        b[7] = rotateLeft<3>(_mm256_xor_si256(a[10], d[0]));
        b[17] = rotateLeft<10>(_mm256_xor_si256(a[11], d[1]));
        b[2] = rotateLeft<43>(_mm256_xor_si256(a[12], d[2]));
        b[12] = rotateLeft<25>(_mm256_xor_si256(a[13], d[3]));
        b[22] = rotateLeft<39>(_mm256_xor_si256(a[14], d[4]));
        b[23] = rotateLeft<41>(_mm256_xor_si256(a[15], d[0]));
        b[8] = rotateLeft<45>(_mm256_xor_si256(a[16], d[1]));
        b[18] = rotateLeft<15>(_mm256_xor_si256(a[17], d[2]));
        b[3] = rotateLeft<21>(_mm256_xor_si256(a[18], d[3]));
        b[13] = rotateLeft<8>(_mm256_xor_si256(a[19], d[4]));
        b[14] = rotateLeft<18>(_mm256_xor_si256(a[20], d[0]));
        b[24] = rotateLeft<2>(_mm256_xor_si256(a[21], d[1]));
        b[9] = rotateLeft<61>(_mm256_xor_si256(a[22], d[2]));
        b[19] = rotateLeft<56>(_mm256_xor_si256(a[23], d[3]));
        b[4] = rotateLeft<14>(_mm256_xor_si256(a[24], d[4]));
        for (int y = 0; y < 25; y += 5) {
            for (int x = 0; x < 5; ++x) {
                // andnot inverts its first operand, giving ~b[x + 1] & b[x + 2] along the row.
                // Reading from b alone keeps a row's new values out of its later lanes.
                a[y + x] = _mm256_xor_si256(b[y + x], _mm256_andnot_si256(b[y + (x + 1) % 5], b[y + (x + 2) % 5]));
            }
        }
        a[0] = _mm256_xor_si256(a[0], _mm256_set1_epi64x(static_cast<long long>(kRoundConstants[round])));
    }
    for (int i = 0; i < 25; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(state.lanes[i]), a[i]);
}

// --- ML-DSA arithmetic: the portable montgomeryReduce(a * b) on each lane ----------------------

inline __m256i dsaMontgomeryMultiply(__m256i a, __m256i b) {
    // The 32-bit multiply takes only the even lanes and yields 64-bit products, so even and odd
    // lanes are worked separately and merged at the end. As in montgomeryReduce, each product must
    // stay below 2^31 q in absolute value for the result to lie in (-q, q).
    const __m256i q = _mm256_set1_epi32(dsac::kQ);
    const __m256i qInverse = _mm256_set1_epi32(static_cast<int>(dsac::kQInverse));
    __m256i evenProduct = _mm256_mul_epi32(a, b);
    // The shift brings the odd lanes down to even positions; the zeros it leaves above them are
    // ignored by the multiply.
    __m256i oddProduct = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    // Only the low 32 bits of this product are used by the next multiply, which is the truncation
    // to 32 bits in the portable code.
    __m256i evenT = _mm256_mul_epi32(evenProduct, qInverse);
    __m256i oddT = _mm256_mul_epi32(oddProduct, qInverse);
    // t is chosen so that the low 32 bits of the difference are zero, which makes its high half
    // the exact quotient.
    __m256i even = _mm256_sub_epi64(evenProduct, _mm256_mul_epi32(evenT, q));
    __m256i odd = _mm256_sub_epi64(oddProduct, _mm256_mul_epi32(oddT, q));
    // The even results are shifted down into place, while the odd ones already sit in the upper
    // halves; 0xaa selects those odd positions.
    return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xaa);
}

inline __m256i dsaReduce32(__m256i a) {
    // Rounds a / 2^23 to the nearest integer; since 2^23 = q + 8191, taking off that many q leaves
    // a small remainder. For a = 8388608, t is 1 and the result 8191. The addition wraps once a
    // reaches 2^31 - 2^22.
    __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
    return _mm256_sub_epi32(a, _mm256_mullo_epi32(t, _mm256_set1_epi32(dsac::kQ)));
}

// --- rearranging sixteen coefficients for the short butterflies --------------------------------

template <int Length>
inline void split(__m256i x, __m256i y, __m256i& lower, __m256i& upper) {
    // Pairs every coefficient with the one Length places above it, in the same lane of the two
    // outputs. The lanes need not be in ascending order, as the zeta tables follow the same order
    // and join undoes it.
    if constexpr (Length == 4) {
        lower = _mm256_permute2x128_si256(x, y, 0x20);
        upper = _mm256_permute2x128_si256(x, y, 0x31);
    } else if constexpr (Length == 2) {
        lower = _mm256_unpacklo_epi64(x, y);
        upper = _mm256_unpackhi_epi64(x, y);
    } else {
        lower = _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(x), _mm256_castsi256_ps(y), 0x88));
        upper = _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(x), _mm256_castsi256_ps(y), 0xdd));
    }
}

template <int Length>
inline void join(__m256i lower, __m256i upper, __m256i& x, __m256i& y) {
    // The exact inverse of split. For lengths 4 and 2 the same instructions undo themselves; for
    // length 1 the 32-bit unpacks interleave the even and odd elements again.
    if constexpr (Length == 4) {
        x = _mm256_permute2x128_si256(lower, upper, 0x20);
        y = _mm256_permute2x128_si256(lower, upper, 0x31);
    } else if constexpr (Length == 2) {
        x = _mm256_unpacklo_epi64(lower, upper);
        y = _mm256_unpackhi_epi64(lower, upper);
    } else {
        x = _mm256_unpacklo_epi32(lower, upper);
        y = _mm256_unpackhi_epi32(lower, upper);
    }
}

// Unaligned access, because callers pass plain coefficient arrays and byte buffers with no promise
// of 32-byte alignment.
inline __m256i load(const void* address) { return _mm256_loadu_si256(static_cast<const __m256i*>(address)); }
inline void store(void* address, __m256i value) { _mm256_storeu_si256(static_cast<__m256i*>(address), value); }

// Applies butterfly(lower, upper, zetas) to every group of sixteen coefficients.
template <int Length, typename Element, typename Butterfly>
inline void shortLayer(Element* w, const LaneTable& zetas, Butterfly butterfly) {
    for (int group = 0; group < 16; ++group) {
        __m256i lower, upper, x, y;
        // The second load starts 8 elements on and each load is 32 bytes, so Element has to be
        // four bytes wide.
        split<Length>(load(w + 16 * group), load(w + 16 * group + 8), lower, upper);
        butterfly(lower, upper, load(zetas.values[group]));
        join<Length>(lower, upper, x, y);
        store(w + 16 * group, x);
        store(w + 16 * group + 8, y);
    }
}

// Rejection sampling: keeps the lanes of `candidates` that are below `bound`, in order, and
// appends at most `room` of them to out.
template <typename Element>
inline std::size_t keepBelow(__m256i candidates, int bound, Element* out, std::size_t room) {
    // The comparison is signed, so candidates must not be negative; the 23-bit masking in
    // mlDsaRejectUniform ensures that. The mask gets one bit for each lane, lane 0 lowest.
    int mask = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(bound), candidates)));
    __m256i packed = _mm256_permutevar8x32_epi32(candidates, load(kCompaction.lanes[mask]));
    // All eight lanes go to a local buffer first, since storing the vector straight to out could
    // write beyond the room left there.
    alignas(32) std::int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), packed);
    std::size_t accepted = static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(mask)));
    // Accepted values beyond the room are dropped, not kept for a later call.
    if (accepted > room) accepted = room;
    for (std::size_t i = 0; i < accepted; ++i) out[i] = static_cast<Element>(lanes[i]);
    return accepted;
}

// Twenty-four bytes into two 128-bit halves of twelve bytes each (through a copy, so nothing past
// the input is read).
inline __m256i loadTwelveAndTwelve(const std::uint8_t* bytes) {
    // The byte shuffle that follows cannot cross the 128-bit halves, so bytes 12 to 23 must start
    // the upper half. Dword 3 is therefore used twice: it ends the lower half, where it is
    // ignored, and begins the upper one.
    alignas(32) std::uint8_t buffer[32] = {};
    std::memcpy(buffer, bytes, 24);
    return _mm256_permutevar8x32_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(buffer)),
                                       _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
}

}  // namespace

void keccakX4Permute(KeccakX4State& state) { permute(state); }

void keccakX4Absorb(KeccakX4State& state, std::size_t rate, std::uint8_t domainPadding,
                    const std::uint8_t* const inputs[4], std::size_t size) {
    // Every caller absorbs a seed and a few index bytes, well under one block.
    if (size >= rate || rate > 168 || rate % 8 != 0) std::abort();
    // Absorbs exactly one padded block and does not permute: keccakX4SqueezeBlocks permutes before
    // each block it reads, the first included. Because the state starts at zero, the block can be
    // copied in below instead of XORed.
    std::memset(&state, 0, sizeof(state));
    for (std::size_t sponge = 0; sponge < 4; ++sponge) {
        std::uint8_t block[168] = {};
        std::memcpy(block, inputs[sponge], size);
        block[size] ^= domainPadding;
        block[rate - 1] ^= 0x80;
        for (std::size_t lane = 0; lane < rate / 8; ++lane) std::memcpy(&state.lanes[lane][sponge], block + 8 * lane, 8);
        std::memset(block, 0, sizeof(block));
        // Tells the compiler that the block's memory is read here, so it cannot drop the memset
        // before it as a dead store.
        __asm__ __volatile__("" : : "r"(block) : "memory");
    }
}

void keccakX4SqueezeBlocks(KeccakX4State& state, std::size_t rate, std::uint8_t* const outputs[4], std::size_t blocks) {
    for (std::size_t block = 0; block < blocks; ++block) {
        // Permuting before the copy lets a later call carry on the same stream where this one
        // stopped. The rate must be the one given to keccakX4Absorb.
        permute(state);
        for (std::size_t sponge = 0; sponge < 4; ++sponge) {
            for (std::size_t lane = 0; lane < rate / 8; ++lane) {
                std::memcpy(outputs[sponge] + block * rate + 8 * lane, &state.lanes[lane][sponge], 8);
            }
        }
    }
}

// No layer reduces its sums. Each of the eight layers adds a Montgomery product below q in
// absolute value, so input below q ends below 9q, well inside 32 bits.
void mlDsaNtt(std::int32_t* w) {
    int m = 0;
    for (int length = 128; length >= 8; length /= 2) {
        for (int start = 0; start < 256; start += 2 * length) {
            // Entry 0 is skipped. The layers from 128 down to 8 use zetas 1 to 31, and the table
            // for length 4 goes on from index 128 / 4 = 32.
            __m256i zeta = _mm256_set1_epi32(kDsaZetas.values[++m]);
            for (int j = start; j < start + length; j += 8) {
                __m256i t = dsaMontgomeryMultiply(zeta, load(w + j + length));
                __m256i a = load(w + j);
                store(w + j + length, _mm256_sub_epi32(a, t));
                store(w + j, _mm256_add_epi32(a, t));
            }
        }
    }
    auto butterfly = [](__m256i& lower, __m256i& upper, __m256i zeta) {
        __m256i t = dsaMontgomeryMultiply(zeta, upper);
        // The upper result is written first, while lower still holds the old value both results
        // need.
        upper = _mm256_sub_epi32(lower, t);
        lower = _mm256_add_epi32(lower, t);
    };
    shortLayer<4>(w, kDsaForward4, butterfly);
    shortLayer<2>(w, kDsaForward2, butterfly);
    shortLayer<1>(w, kDsaForward1, butterfly);
}

// Expects pointwise products, which carry a factor 2^-32 that the final scaling removes; a plain
// ntt output would come back 2^32 times too large mod q. The layers run in the reverse order of
// mlDsaNtt.
void mlDsaInverseNttOfProducts(std::int32_t* w) {
    auto butterfly = [](__m256i& lower, __m256i& upper, __m256i zeta) {
        __m256i t = lower;
        // Sums are reduced in every layer, since they could otherwise double each time;
        // differences get their reduction from the Montgomery product.
        lower = dsaReduce32(_mm256_add_epi32(t, upper));
        upper = dsaMontgomeryMultiply(zeta, _mm256_sub_epi32(t, upper));
    };
    shortLayer<1>(w, kDsaInverse1, butterfly);
    shortLayer<2>(w, kDsaInverse2, butterfly);
    shortLayer<4>(w, kDsaInverse4, butterfly);
    for (int length = 8; length < 256; length *= 2) {
        // Zetas are taken downwards: 31 to 16 for length 8, 15 to 8 for length 16, and finally 1
        // for length 128.
        int m = 256 / length - 1;
        for (int start = 0; start < 256; start += 2 * length) {
            __m256i zeta = _mm256_set1_epi32(-kDsaZetas.values[m--]);
            for (int j = start; j < start + length; j += 8) {
                __m256i lower = load(w + j), upper = load(w + j + length);
                butterfly(lower, upper, zeta);
                store(w + j, lower);
                store(w + j + length, upper);
            }
        }
    }
    __m256i scale = _mm256_set1_epi32(dsac::kInverseScale);
    // The results lie in (-q, q) and may be negative, so callers freeze them before use.
    for (int j = 0; j < 256; j += 8) store(w + j, dsaMontgomeryMultiply(scale, load(w + j)));
}

// Adds without reducing, so the accumulator grows by less than q a call: the five products of a
// matrix row stay below 5q when it starts at zero.
void mlDsaPointwiseAccumulate(std::int32_t* accumulator, const std::int32_t* a, const std::int32_t* b) {
    for (int j = 0; j < 256; j += 8) {
        store(accumulator + j, _mm256_add_epi32(load(accumulator + j), dsaMontgomeryMultiply(load(a + j), load(b + j))));
    }
}

std::size_t mlDsaRejectUniform(std::int32_t* out, std::size_t wanted, const std::uint8_t* bytes, std::size_t size) {
    // Spreads each three bytes over a 32-bit lane, lowest byte first; an index of -1 writes zero
    // to the top byte.
    const __m256i gather = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4, 5,
                                            -1, 6, 7, 8, -1, 9, 10, 11, -1);
    std::size_t count = 0;
    // Eight candidates take 24 bytes and a shorter tail is ignored. A SHAKE128 block of 168 bytes
    // is exactly seven such steps, so none of its bytes are lost.
    for (std::size_t offset = 0; offset + 24 <= size && count < wanted; offset += 24) {
        __m256i candidates = _mm256_shuffle_epi8(loadTwelveAndTwelve(bytes + offset), gather);
        // Drops the top bit of the third byte: 01 02 83 becomes 0x030201 = 197121 and is kept,
        // while ff ff ff becomes 8388607, which is not below q and is rejected.
        candidates = _mm256_and_si256(candidates, _mm256_set1_epi32(0x7fffff));
        count += keepBelow(candidates, dsac::kQ, out + count, wanted - count);
    }
    return count;
}

}  // namespace corvane::crypto::detail::avx2

#include "platform/crypto/avx2_target_end.hpp"
