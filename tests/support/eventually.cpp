#include "tests/support/eventually.hpp"

#include <algorithm>
#include <thread>

namespace corvane::testing {

namespace {

// The pause between two looks: a millisecond while the wait is young, then a tenth of the time
// waited so far, up to kLongestPause. A condition that holds at once is seen within a millisecond
// or two, as before; a long wait (a service measuring itself before it listens, a job the core
// answers) costs a look every few tens of milliseconds instead of a thousand a second, each of
// which reads a file of the kernel's or asks the core. A wait thus lasts at most a tenth (and
// kLongestPause) longer than its condition took.
constexpr std::chrono::milliseconds kShortestPause{1};
constexpr std::chrono::milliseconds kLongestPause{25};
constexpr int kPauseShare = 10;

}  // namespace

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + limit;
    while (!condition()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return condition();
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
        std::this_thread::sleep_for(std::clamp(waited / kPauseShare, kShortestPause, kLongestPause));
    }
    return true;
}

bool staysFalse(const std::function<bool()>& condition, std::chrono::milliseconds window) {
    return !eventually(condition, window);
}

}  // namespace corvane::testing
