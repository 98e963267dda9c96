#include "platform/crypto/keccak_x4_sponges.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/crypto/lattice_common.hpp"
#include "platform/crypto/lattice_vector.hpp"

namespace corvane::crypto::detail {

namespace {

// The largest rate of the sponges in use (SHAKE128's).
constexpr std::size_t kMaxRate = 168;
constexpr std::size_t kWays = 4;

struct Progress {
    std::size_t absorbed = 0;
    bool padded = false;  // the last, padded block is in: the sponge is squeezing
    std::size_t produced = 0;
};

}  // namespace

void runSpongesFourWay(const SpongeTask* tasks, std::size_t count) {
    if (count > kWays) std::abort();
    for (std::size_t lane = 0; lane < count; ++lane) {
        if (tasks[lane].rate == 0 || tasks[lane].rate > kMaxRate || tasks[lane].rate % 8 != 0) std::abort();
    }
    Wiped<avx2::KeccakX4State> state;
    Wiped<std::array<std::uint8_t, kMaxRate>> block;
    std::array<Progress, kWays> progress{};
    for (;;) {
        bool working = false;
        for (std::size_t lane = 0; lane < count; ++lane) {
            const SpongeTask& task = tasks[lane];
            Progress& done = progress[lane];
            if (done.padded) {
                working = working || done.produced < task.outputSize;
                continue;
            }
            working = true;
            std::size_t take = std::min(task.rate, task.inputSize - done.absorbed);
            block.value.fill(0);
            std::memcpy(block.value.data(), task.input + done.absorbed, take);
            done.absorbed += take;
            if (take < task.rate) {
                block.value[take] ^= task.domainPadding;
                block.value[task.rate - 1] ^= 0x80;
                done.padded = true;
            }
            for (std::size_t word = 0; word < task.rate / 8; ++word) {
                std::uint64_t value;
                std::memcpy(&value, block.value.data() + 8 * word, 8);
                state.value.lanes[word][lane] ^= value;
            }
        }
        if (!working) break;
        avx2::keccakX4Permute(state.value);
        for (std::size_t lane = 0; lane < count; ++lane) {
            const SpongeTask& task = tasks[lane];
            Progress& done = progress[lane];
            if (!done.padded || done.produced >= task.outputSize) continue;
            std::size_t give = std::min(task.rate, task.outputSize - done.produced);
            for (std::size_t word = 0; word * 8 < give; ++word) {
                std::uint64_t value = state.value.lanes[word][lane];
                std::memcpy(task.output + done.produced + 8 * word, &value, std::min<std::size_t>(8, give - 8 * word));
            }
            done.produced += give;
        }
    }
}

}  // namespace corvane::crypto::detail
