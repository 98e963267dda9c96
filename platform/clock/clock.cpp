#include "platform/clock/clock.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

namespace corvane {

std::int64_t SystemClock::wallNanoseconds() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t SystemClock::steadyNanoseconds() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

std::mutex& clockMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Clock>& installedClock() {
    static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace

std::shared_ptr<Clock> currentClockShared() {
    std::lock_guard<std::mutex> lock(clockMutex());
    return installedClock();
}

Clock& currentClock() {
    // The installed clock lives until it is replaced; tests replace it only between cases.
    std::lock_guard<std::mutex> lock(clockMutex());
    return *installedClock();
}

void installClock(std::shared_ptr<Clock> clock) {
    std::lock_guard<std::mutex> lock(clockMutex());
    installedClock() = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

}  // namespace corvane
