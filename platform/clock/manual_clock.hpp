#pragma once

#include <atomic>

#include "platform/clock/clock.hpp"

namespace corvane {

// A clock that moves only when told to. Both readings advance together.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t wallNanoseconds = 1'800'000'000'000'000'000, std::int64_t steadyNanoseconds = 1'000'000'000)
        : wall_(wallNanoseconds), steady_(steadyNanoseconds) {}

    std::int64_t wallNanoseconds() const override { return wall_.load(); }
    std::int64_t steadyNanoseconds() const override { return steady_.load(); }

    void advanceNanoseconds(std::int64_t delta) {
        wall_ += delta;
        steady_ += delta;
    }
    void advanceMilliseconds(std::int64_t delta) { advanceNanoseconds(delta * 1'000'000); }
    // Steps the wall clock alone, as an administrator setting the time would.
    void setWallNanoseconds(std::int64_t value) { wall_.store(value); }

private:
    std::atomic<std::int64_t> wall_;
    std::atomic<std::int64_t> steady_;
};

}  // namespace corvane
