#pragma once

// The constants and twiddle tables of the two lattice schemes, shared by the portable and the
// AVX2 kernels.

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::crypto::detail {

constexpr std::uint32_t bitReverse(std::uint32_t value, int bits) {
    std::uint32_t result = 0;
    for (int bit = 0; bit < bits; ++bit) result |= ((value >> bit) & 1U) << (bits - 1 - bit);
    return result;
}

constexpr std::uint64_t powerMod(std::uint64_t base, std::uint64_t exponent, std::uint64_t modulus) {
    std::uint64_t result = 1;
    base %= modulus;
    while (exponent > 0) {
        if (exponent & 1U) result = result * base % modulus;
        base = base * base % modulus;
        exponent >>= 1;
    }
    return result;
}

// The set lanes of an 8-bit mask, lowest first (lanes[count..7] are zero): the order in which the
// vector rejection samplers compact the accepted candidates of a register.
struct AcceptedLanes {
    int lanes[8];
    int count;
};

constexpr AcceptedLanes acceptedLanes(int mask) {
    AcceptedLanes accepted{};
    for (int lane = 0; lane < 8; ++lane) {
        if ((mask >> lane) & 1) accepted.lanes[accepted.count++] = lane;
    }
    return accepted;
}

namespace kem {

inline constexpr std::size_t kN = 256;
inline constexpr std::uint32_t kQ = 3329;

// zeta = 17 is the primitive 256th root of unity mod q.
inline constexpr auto kZetas = [] {
    std::array<std::uint32_t, 128> table{};
    for (std::uint32_t i = 0; i < 128; ++i) table[i] = static_cast<std::uint32_t>(powerMod(17, bitReverse(i, 7), kQ));
    return table;
}();

inline constexpr auto kGammas = [] {
    std::array<std::uint32_t, 128> table{};
    for (std::uint32_t i = 0; i < 128; ++i) {
        table[i] = static_cast<std::uint32_t>(powerMod(17, 2 * bitReverse(i, 7) + 1, kQ));
    }
    return table;
}();

inline constexpr std::uint32_t kInverse128 = 3303;  // 128^-1 mod q

}  // namespace kem

namespace dsa {

inline constexpr std::size_t kN = 256;
inline constexpr std::int32_t kQ = 8380417;
inline constexpr std::uint32_t kQInverse = 58728449;  // q^-1 mod 2^32
static_assert(static_cast<std::uint32_t>(kQ) * kQInverse == 1U);

// zeta^BitRev8(i) for zeta = 1753, in Montgomery form (times 2^32 mod q).
inline constexpr auto kZetas = [] {
    std::array<std::int32_t, kN> table{};
    for (std::uint32_t i = 0; i < kN; ++i) {
        table[i] = static_cast<std::int32_t>((powerMod(1753, bitReverse(i, 8), kQ) << 32) % kQ);
    }
    return table;
}();

// 256^-1 * 2^64 mod q: undoes the 256 of the inverse transform and the 2^-32 that every
// Montgomery product in the NTT domain carries.
inline constexpr std::int32_t kInverseScale = 41978;

}  // namespace dsa

}  // namespace corvane::crypto::detail
