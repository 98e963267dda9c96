// The four-way sponge runner of the vector path against the single sponges: different sponges side
// by side, with inputs and outputs around the block boundaries, and more of them than lanes (a lane
// that finishes starts the next from a clean state), must each give what they give alone.
#include <gtest/gtest.h>

#include <vector>

#include "platform/crypto/keccak.hpp"
#include "platform/crypto/keccak_x4_sponges.hpp"
#include "platform/crypto/lattice_vector.hpp"
#include "platform/crypto/random.hpp"

namespace corvane::crypto {
namespace {

enum class Kind { shake128, shake256, sha3_256, sha3_512 };

struct Sponge {
    Kind kind;
    std::size_t rate;
    std::uint8_t domainPadding;
};

constexpr Sponge kShake128{Kind::shake128, Shake128::kRateBytes, 0x1f};
constexpr Sponge kShake256{Kind::shake256, Shake256::kRateBytes, 0x1f};
constexpr Sponge kSha3_256{Kind::sha3_256, Sha3_256::kRateBytes, 0x06};
constexpr Sponge kSha3_512{Kind::sha3_512, 72, 0x06};

template <typename Xof>
Bytes squeezed(const Bytes& input, std::size_t outputSize) {
    Xof xof;
    xof.absorb(input.data(), input.size());
    Bytes output(outputSize);
    xof.squeeze(output.data(), output.size());
    return output;
}

// The digests' sizes are fixed: the rows ask for exactly them.
Bytes alone(const Sponge& sponge, const Bytes& input, std::size_t outputSize) {
    switch (sponge.kind) {
        case Kind::shake128: return squeezed<Shake128>(input, outputSize);
        case Kind::shake256: return squeezed<Shake256>(input, outputSize);
        case Kind::sha3_256: {
            auto digest = sha3_256(input.data(), input.size());
            return Bytes(digest.begin(), digest.end());
        }
        case Kind::sha3_512: {
            auto digest = sha3_512(input.data(), input.size());
            return Bytes(digest.begin(), digest.end());
        }
    }
    return {};
}

TEST(KeccakFourWay, EachSpongeGivesWhatItGivesAlone) {
    if (!detail::latticeVectorAvailable()) GTEST_SKIP() << "this processor has no AVX2";
    struct Lane {
        Sponge sponge;
        std::size_t inputSize;
        std::size_t outputSize;
    };
    // Each row runs together: empty inputs, inputs one short of, equal to and one past a block,
    // long inputs ending at different times, outputs of several blocks and none, and a row of
    // seven whose short sponges follow each other beside a long one.
    const std::vector<std::vector<Lane>> rows = {
        {{kSha3_256, 1184, 32}, {kShake128, 34, 504}, {kShake256, 1120, 32}},
        {{kShake128, 0, 1}, {kShake256, 135, 136}, {kShake256, 136, 137}, {kSha3_512, 73, 64}},
        {{kShake128, 167, 168 * 5 + 7}, {kShake128, 168, 0}, {kShake128, 169, 17}, {kSha3_256, 0, 32}},
        {{kShake256, 33, 128}},
        {{kSha3_256, 1184, 32}, {kShake128, 34, 504}, {kShake256, 33, 128}, {kShake256, 33, 128},
         {kShake128, 34, 504}, {kShake256, 1120, 32}, {kSha3_512, 64, 64}},
    };
    for (std::size_t row = 0; row < rows.size(); ++row) {
        std::vector<Bytes> inputs, outputs;
        std::vector<detail::SpongeTask> tasks;
        for (const Lane& lane : rows[row]) {
            inputs.push_back(secureRandomBytes(lane.inputSize));
            outputs.emplace_back(lane.outputSize, 0);
        }
        for (std::size_t lane = 0; lane < rows[row].size(); ++lane) {
            const Sponge& sponge = rows[row][lane].sponge;
            tasks.push_back({sponge.rate, sponge.domainPadding, inputs[lane].data(), inputs[lane].size(),
                             outputs[lane].data(), outputs[lane].size()});
        }
        detail::runSpongesFourWay(tasks.data(), tasks.size());
        for (std::size_t lane = 0; lane < rows[row].size(); ++lane) {
            SCOPED_TRACE("row " + std::to_string(row) + " lane " + std::to_string(lane));
            EXPECT_EQ(outputs[lane], alone(rows[row][lane].sponge, inputs[lane], rows[row][lane].outputSize));
        }
    }
}

}  // namespace
}  // namespace corvane::crypto
