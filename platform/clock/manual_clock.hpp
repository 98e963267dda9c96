#pragma once

#include <atomic>
#include <mutex>
#include <set>

#include "platform/clock/clock.hpp"

namespace corvane {

// A clock that moves only when told to. Both readings advance together, and moving the clock
// wakes every thread waiting on it so that deadlines reached by the move are seen at once.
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
    std::atomic<std::int64_t> wall_;
    std::atomic<std::int64_t> steady_;
    mutable std::mutex waitersMutex_;
    std::multiset<std::condition_variable*> waiters_;
};

}  // namespace corvane
