#pragma once

#include <atomic>
#include <mutex>
#include <set>

#include "platform/clock/clock.hpp"

namespace corvane {

// A clock that moves only when told to. Both readings advance together, and moving the clock
// wakes every thread waiting on it so that deadlines reached by the move are seen at once.
// A move also keeps step with the threads that act on deadlines for others (the timer schedules,
// see followClockDeadlinesOnThisThread): it starts once each has set its next deadline from its
// last reading, and returns once each has handed on what fell due by the new time and waits
// again. A test that moves the clock therefore never races a schedule's own bookkeeping.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t wallNanoseconds = 1'800'000'000'000'000'000, std::int64_t steadyNanoseconds = 1'000'000'000)
        : wall_(wallNanoseconds), steady_(steadyNanoseconds) {}

    std::int64_t wallNanoseconds() const override { return wall_.load(); }
    std::int64_t steadyNanoseconds() const override { return steady_.load(); }

    void advanceNanoseconds(std::int64_t delta);
    void advanceMilliseconds(std::int64_t delta) { advanceNanoseconds(delta * 1'000'000); }
    // Steps the wall clock alone, as an administrator setting the time would.
    void setWallNanoseconds(std::int64_t value) { wall_.store(value); }

    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                   std::int64_t steadyDeadline, const std::function<bool()>& ready) override;

    // How many threads are waiting on this clock now: tests move time once the waiter they aim
    // at has started waiting.
    int waiterCount() const;

private:
    // Waits until every follower of this clock waits again, with nothing readied and its deadline
    // ahead; gives up after a bound, naming the stall, when a follower is held by something other
    // than a wait on the clock.
    void awaitFollowers() const;
    bool followersCaughtUp() const;

    std::atomic<std::int64_t> wall_;
    std::atomic<std::int64_t> steady_;
    mutable std::mutex waitersMutex_;
    std::multiset<std::condition_variable*> waiters_;
};

}  // namespace corvane
