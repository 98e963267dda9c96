#pragma once

#include <cstdint>
#include <memory>

namespace corvane {

// The one source of time. Production reads the system clocks; tests install a ManualClock and
// move time instead of sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    // Wall clock since 1970.
    virtual std::int64_t wallNanoseconds() const = 0;
    std::int64_t wallMilliseconds() const { return wallNanoseconds() / 1'000'000; }
    // Monotonic clock for intervals and deadlines.
    virtual std::int64_t steadyNanoseconds() const = 0;
};

class SystemClock final : public Clock {
public:
    std::int64_t wallNanoseconds() const override;
    std::int64_t steadyNanoseconds() const override;
};

// The clock every component reads.
Clock& currentClock();
std::shared_ptr<Clock> currentClockShared();

// Installs a clock for the whole process (tests); nullptr restores the system clock.
void installClock(std::shared_ptr<Clock> clock);

}  // namespace corvane
