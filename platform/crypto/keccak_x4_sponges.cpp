/*
 * Runs a list of sponge tasks on four lanes that share one four-way Keccak state, so each pass of
 * the main loop costs one permutation. In a pass, free lanes first pick up the next tasks in
 * order, lanes still reading input then XOR in one block, the shared permutation runs, and lanes
 * whose padded block is in copy out up to one rate of output. Lanes advance independently, so one
 * may absorb while its neighbour squeezes. The loop ends when no lane holds a task.
 */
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
constexpr std::size_t kStateWords = 25;

struct Lane {
    const SpongeTask* task = nullptr;  // null: idle
    std::size_t absorbed = 0;
    bool padded = false;  // the last, padded block is in: the sponge is squeezing
    std::size_t produced = 0;

    // Dereferences task, so callers test for a null task first.
    bool finished() const { return padded && produced >= task->outputSize; }
};

}  // namespace

void runSpongesFourWay(const SpongeTask* tasks, std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) {
        // A zero rate would never reach the padded block and loop forever, a rate above 168 would
        // overrun the block buffer, and absorbing goes by whole 8-byte words. All tasks are
        // checked before any output is written.
        if (tasks[n].rate == 0 || tasks[n].rate > kMaxRate || tasks[n].rate % 8 != 0) std::abort();
    }
    Wiped<avx2::KeccakX4State> state;
    Wiped<std::array<std::uint8_t, kMaxRate>> block;
    std::array<Lane, kWays> lanes{};
    std::size_t next = 0;
    for (;;) {
        bool working = false;
        for (std::size_t way = 0; way < kWays; ++way) {
            Lane& lane = lanes[way];
            if (lane.task == nullptr || lane.finished()) {
                lane = Lane{};
                if (next == count) continue;
                lane.task = &tasks[next++];
                // Clears only this lane's column; the other three sponges are in mid-run.
                for (std::size_t word = 0; word < kStateWords; ++word) state.value.lanes[word][way] = 0;
            }
            working = true;
            if (lane.padded) continue;  // squeezing: nothing to absorb
            const SpongeTask& task = *lane.task;
            // Input of exactly one rate gives a full block now and take = 0 on the next pass, so a
            // block of padding alone follows.
            std::size_t take = std::min(task.rate, task.inputSize - lane.absorbed);
            // A whole block is read in place; the last, padded one through a copy.
            const std::uint8_t* words = task.input + lane.absorbed;
            if (take < task.rate) {
                block.value.fill(0);
                if (take > 0) std::memcpy(block.value.data(), words, take);
                // XOR matters when take is rate - 1: both padding marks then share a byte, for
                // instance 0x1f ^ 0x80 = 0x9f.
                block.value[take] ^= task.domainPadding;
                block.value[task.rate - 1] ^= 0x80;
                words = block.value.data();
                lane.padded = true;
            }
            lane.absorbed += take;
            for (std::size_t word = 0; word < task.rate / 8; ++word) {
                std::uint64_t value;
                std::memcpy(&value, words + 8 * word, 8);
                state.value.lanes[word][way] ^= value;
            }
        }
        if (!working) break;
        avx2::keccakX4Permute(state.value);
        for (std::size_t way = 0; way < kWays; ++way) {
            Lane& lane = lanes[way];
            if (lane.task == nullptr || !lane.padded || lane.finished()) continue;
            const SpongeTask& task = *lane.task;
            std::size_t give = std::min(task.rate, task.outputSize - lane.produced);
            std::uint8_t* out = task.output + lane.produced;
            std::size_t word = 0;
            for (; 8 * word + 8 <= give; ++word) std::memcpy(out + 8 * word, &state.value.lanes[word][way], 8);
            // With give = 20, words 0 and 1 go out whole and this copies the first 4 bytes of word
            // 2.
            if (8 * word < give) std::memcpy(out + 8 * word, &state.value.lanes[word][way], give - 8 * word);
            lane.produced += give;
        }
    }
}

}  // namespace corvane::crypto::detail
