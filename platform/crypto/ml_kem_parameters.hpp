#pragma once

// The ML-KEM-768 parameter set and the sizes of its encodings, shared by the portable code and the
// vector path.

#include <cstddef>

#include "platform/crypto/lattice_tables.hpp"
#include "platform/crypto/ml_kem.hpp"

namespace corvane::crypto::detail::kem {

inline constexpr std::size_t kK = 3;
inline constexpr unsigned kDu = 10;
inline constexpr unsigned kDv = 4;
inline constexpr std::size_t kPolyBytes = 384;                       // 256 coefficients of 12 bits
inline constexpr std::size_t kVectorBytes = kK * kPolyBytes;         // 1152
inline constexpr std::size_t kCipherUPolyBytes = kN * kDu / 8;       // 320
inline constexpr std::size_t kCipherUBytes = kK * kCipherUPolyBytes;  // 960
inline constexpr std::size_t kCipherVBytes = kN * kDv / 8;           // 128
inline constexpr std::size_t kCbdBytes = 64 * 2;                     // eta1 = eta2 = 2

// Blocks squeezed at first for each matrix entry: 504 bytes give 336 candidates, of which 256 are
// accepted (each with probability q / 4096) all but very rarely; a short entry squeezes more.
inline constexpr std::size_t kMatrixFirstBlocks = 3;

static_assert(kVectorBytes + 32 == kMlKem768PublicKeyBytes);
static_assert(2 * kVectorBytes + 96 == kMlKem768SecretKeyBytes);
static_assert(kCipherUBytes + kCipherVBytes == kMlKem768CiphertextBytes);

}  // namespace corvane::crypto::detail::kem
