#pragma once

// Matrix expansion from four sponges at once, for ML-DSA on the vector path (ML-KEM batches its
// sponges with keccak_x4_sponges.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/crypto/keccak.hpp"
#include "platform/crypto/lattice_vector.hpp"

namespace corvane::crypto::detail {

// Fills four matrix entries from four SHAKE128 sponges on rho ‖ indices[lane] (the entry's two
// index bytes): FirstBlocks blocks each, then one more block for all four while any entry has
// fewer than 256 coefficients. reject(lane, bytes, size, count) appends the values it accepts to
// entry `lane`, which holds `count`, and returns its new count. Public data only.
template <std::size_t FirstBlocks, typename Reject>
void sampleFourMatrixEntries(const std::uint8_t* rho, const std::array<std::array<std::uint8_t, 2>, 4>& indices,
                             Reject reject) {
    constexpr std::size_t kCoefficients = 256;
    constexpr std::size_t kRate = Shake128::kRateBytes;
    std::array<std::array<std::uint8_t, 34>, 4> inputs{};
    for (std::size_t lane = 0; lane < 4; ++lane) {
        std::memcpy(inputs[lane].data(), rho, 32);
        inputs[lane][32] = indices[lane][0];
        inputs[lane][33] = indices[lane][1];
    }
    const std::uint8_t* in[4] = {inputs[0].data(), inputs[1].data(), inputs[2].data(), inputs[3].data()};
    avx2::KeccakX4State state;
    avx2::keccakX4Absorb(state, kRate, 0x1f, in, inputs[0].size());
    std::array<std::array<std::uint8_t, FirstBlocks * kRate>, 4> out;
    std::uint8_t* outs[4] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
    avx2::keccakX4SqueezeBlocks(state, kRate, outs, FirstBlocks);
    std::array<std::size_t, 4> counts{};
    for (std::size_t lane = 0; lane < 4; ++lane) counts[lane] = reject(lane, out[lane].data(), out[lane].size(), 0);
    while (counts[0] < kCoefficients || counts[1] < kCoefficients || counts[2] < kCoefficients ||
           counts[3] < kCoefficients) {
        avx2::keccakX4SqueezeBlocks(state, kRate, outs, 1);
        for (std::size_t lane = 0; lane < 4; ++lane) counts[lane] = reject(lane, out[lane].data(), kRate, counts[lane]);
    }
}

}  // namespace corvane::crypto::detail
