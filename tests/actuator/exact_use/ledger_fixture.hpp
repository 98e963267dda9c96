#pragma once

#include <atomic>
#include <barrier>
#include <functional>
#include <thread>
#include <vector>

namespace corvane::testing {

// Runs `attempt` on `threads` threads at once, `trials` times, each trial after `prepare`; gives
// how many trials saw other than exactly one successful attempt. The threads live for the whole
// run and meet at a barrier before and after every trial, so each trial's attempts overlap.
inline int trialsWithoutExactlyOneWinner(int threads, int trials, const std::function<void(int trial)>& prepare,
                                         const std::function<bool()>& attempt) {
    std::barrier start(threads + 1);
    std::barrier finish(threads + 1);
    std::atomic<int> winners = 0;
    std::atomic<bool> stop = false;
    std::vector<std::jthread> racers;
    for (int i = 0; i < threads; ++i) {
        racers.emplace_back([&] {
            for (;;) {
                start.arrive_and_wait();
                if (stop) return;
                if (attempt()) ++winners;
                finish.arrive_and_wait();
            }
        });
    }
    int failures = 0;
    for (int trial = 0; trial < trials; ++trial) {
        prepare(trial);
        winners = 0;
        start.arrive_and_wait();
        finish.arrive_and_wait();
        if (winners != 1) ++failures;
    }
    stop = true;
    start.arrive_and_wait();
    return failures;
}

}  // namespace corvane::testing
