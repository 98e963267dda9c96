#include "platform/clock/manual_clock.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/clock/clock_followers.hpp"

namespace corvane {

namespace {

// A waiter re-checks at least this often. The move notifies waiters without taking their mutex
// (taking it would invert the lock order with a waiter registering under its own lock), so a
// move that falls between a waiter's check and its sleep is seen at the next slice.
constexpr auto kManualWaitSlice = std::chrono::milliseconds(5);

// How often a move looks again whether the followers have caught up: a follower's work after a
// wake is a few microseconds of bookkeeping, so the move seldom looks twice.
constexpr auto kFollowerPollInterval = std::chrono::microseconds(50);

// How long a move waits for a follower held by something other than a wait on the clock (a tick
// blocked on a lock the mover holds) before it goes on without it: far beyond any bookkeeping,
// even under a sanitizer on a loaded machine, and short of the test's own limits.
constexpr auto kFollowerStallLimit = std::chrono::seconds(20);

}  // namespace

void ManualClock::advanceNanoseconds(std::int64_t delta) {
    awaitFollowers();
    wall_ += delta;
    steady_ += delta;
    {
        std::lock_guard<std::mutex> guard(waitersMutex_);
        for (std::condition_variable* condition : waiters_) condition->notify_all();
    }
    awaitFollowers();
}

bool ManualClock::followersCaughtUp() const {
    const ClockFollower* self = thisThreadClockFollower();
    const std::int64_t now = steady_.load();
    std::lock_guard<std::mutex> guard(clockFollowersMutex());
    for (const ClockFollower* follower : clockFollowersLocked()) {
        // A follower last seen on another clock acts on that one's deadlines until it next waits.
        if (follower == self || follower->clock != this) continue;
        if (!follower->inWait || follower->steadyDeadline <= now) return false;
        // Only tried: the follower takes the followers' lock while it holds this one.
        std::unique_lock<std::mutex> held(*follower->mutex, std::try_to_lock);
        if (!held.owns_lock() || (*follower->ready)()) return false;
    }
    return true;
}

void ManualClock::awaitFollowers() const {
    const auto limit = std::chrono::steady_clock::now() + kFollowerStallLimit;
    while (!followersCaughtUp()) {
        if (std::chrono::steady_clock::now() > limit) {
            std::fprintf(stderr, "manual clock: a thread acting on its deadlines did not wait again within %lld s\n",
                         static_cast<long long>(kFollowerStallLimit.count()));
            return;
        }
        std::this_thread::sleep_for(kFollowerPollInterval);
    }
}

bool ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                            std::int64_t steadyDeadline, const std::function<bool()>& ready) {
    {
        std::lock_guard<std::mutex> guard(waitersMutex_);
        waiters_.insert(&condition);
    }
    while (!ready() && steadyNanoseconds() < steadyDeadline) condition.wait_for(lock, kManualWaitSlice);
    {
        std::lock_guard<std::mutex> guard(waitersMutex_);
        waiters_.erase(waiters_.find(&condition));
    }
    return ready();
}

int ManualClock::waiterCount() const {
    std::lock_guard<std::mutex> guard(waitersMutex_);
    return static_cast<int>(waiters_.size());
}

}  // namespace corvane
