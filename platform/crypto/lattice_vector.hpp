#pragma once

// The AVX2 kernels of ML-KEM and ML-DSA and the choice between them and the portable code. The
// choice is made once per process from CPUID; test builds may force either path (the environment
// variable CORVANE_LATTICE_PATH = "portable" or "vector", or forceLatticePath) so that every
// known-answer test runs on both. The kernels give bit-identical results to the portable ones.
//
// Nothing here branches on or indexes by a secret value; the rejection samplers only see public
// matrix seeds.

#include <cstddef>
#include <cstdint>

namespace corvane::crypto::detail {

// True when the AVX2 kernels are to be used.
bool latticeVectorPath();
// True when this processor can run them.
bool latticeVectorAvailable();

#if defined(CORVANE_TESTING)
enum class LatticePath { automatic, portable, vector };
// Test builds only: overrides the choice for the rest of the process (automatic restores it).
void forceLatticePath(LatticePath path);
#endif

namespace avx2 {

// Four Keccak-f[1600] states side by side: lane i of sponge s is lanes[i][s].
struct KeccakX4State {
    alignas(32) std::uint64_t lanes[25][4];
};

// Keccak-f[1600] on each of the four states.
void keccakX4Permute(KeccakX4State& state);
// Starts four sponges of the given rate (bytes) on four inputs of `size` bytes each, padded with
// `domainPadding`, and leaves them ready to squeeze.
void keccakX4Absorb(KeccakX4State& state, std::size_t rate, std::uint8_t domainPadding,
                    const std::uint8_t* const inputs[4], std::size_t size);
// Squeezes `blocks` whole blocks of `rate` bytes from each of the four sponges.
void keccakX4SqueezeBlocks(KeccakX4State& state, std::size_t rate, std::uint8_t* const outputs[4],
                           std::size_t blocks);

// ML-DSA: the same lazily reduced representatives as the portable code.
void mlDsaNtt(std::int32_t* w);
void mlDsaInverseNttOfProducts(std::int32_t* w);
void mlDsaPointwiseAccumulate(std::int32_t* accumulator, const std::int32_t* a, const std::int32_t* b);

// Rejection sampling of uniform coefficients from `size` bytes (a multiple of 24); appends up to
// `wanted` accepted values to `out` and returns how many were appended. (ML-KEM's kernels, on
// 16-bit coefficients, are in ml_kem_avx2.hpp.)
std::size_t mlDsaRejectUniform(std::int32_t* out, std::size_t wanted, const std::uint8_t* bytes, std::size_t size);

}  // namespace avx2

}  // namespace corvane::crypto::detail
