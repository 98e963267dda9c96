#include "platform/clock/manual_clock.hpp"

#include <chrono>

namespace corvane {

namespace {

// A waiter re-checks at least this often. The move notifies waiters without taking their mutex
// (taking it would invert the lock order with a waiter registering under its own lock), so a
// move that falls between a waiter's check and its sleep is seen at the next slice.
constexpr auto kManualWaitSlice = std::chrono::milliseconds(5);

}  // namespace

void ManualClock::advanceNanoseconds(std::int64_t delta) {
    wall_ += delta;
    steady_ += delta;
    std::lock_guard<std::mutex> guard(waitersMutex_);
    for (std::condition_variable* condition : waiters_) condition->notify_all();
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
