#pragma once

// Keccak sponges run four at a time on the four-way permutation (vector path only), each with its
// own rate, domain padding, input of any length and output length; a lane that finishes its
// sponge takes the next one. A four-way permutation costs about what one single permutation does,
// so a batch takes about the time of its permutations divided by four, or of its longest sponge
// when that is more.

#include <cstddef>
#include <cstdint>

namespace corvane::crypto::detail {

struct SpongeTask {
    std::size_t rate;             // bytes, a multiple of 8 up to 168
    std::uint8_t domainPadding;   // 0x06 for SHA-3, 0x1f for SHAKE
    const std::uint8_t* input;
    std::size_t inputSize;
    std::uint8_t* output;
    std::size_t outputSize;
};

// Runs the `count` tasks to the end, starting them in order (a long one is best first). The state
// is wiped afterwards: inputs may be secret.
void runSpongesFourWay(const SpongeTask* tasks, std::size_t count);

}  // namespace corvane::crypto::detail
