#pragma once

// Up to four independent Keccak sponges on one four-way permutation (vector path only), each with
// its own rate, domain padding, input of any length and output length. A four-way permutation
// costs about what one single permutation does, so hashes that would run one after the other (a
// key's hash beside a matrix entry, or beside the implicit-rejection key) take the time of the
// longest alone.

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

// Runs `count` (at most four) tasks to the end. The state is wiped afterwards: inputs may be secret.
void runSpongesFourWay(const SpongeTask* tasks, std::size_t count);

}  // namespace corvane::crypto::detail
