#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

namespace corvane {

// A steady-clock deadline that is never reached: a wait without a limit.
inline constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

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

    // Waits on `condition` until `ready()` holds or this clock's steady reading reaches
    // `steadyDeadline` (kNoDeadline: no limit). `lock` holds the mutex that guards what `ready()`
    // reads and that every notifier of `condition` takes. Gives `ready()` at the end.
    // This base form re-checks at short real-time slices, so it serves any clock; the system
    // clock waits on the real deadline and the manual clock also wakes its waiters when moved.
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                           std::int64_t steadyDeadline, const std::function<bool()>& ready);
};

class SystemClock final : public Clock {
public:
    std::int64_t wallNanoseconds() const override;
    std::int64_t steadyNanoseconds() const override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                   std::int64_t steadyDeadline, const std::function<bool()>& ready) override;
};

// The clock every component reads.
Clock& currentClock();
std::shared_ptr<Clock> currentClockShared();

// Installs a clock for the whole process (tests); nullptr restores the system clock.
void installClock(std::shared_ptr<Clock> clock);

// The steady reading of the current clock plus the given interval; kNoDeadline on overflow.
std::int64_t steadyDeadlineAfterMilliseconds(std::int64_t milliseconds);

// Marks the calling thread as one that acts on the clock's deadlines for others (a timer
// schedule): a ManualClock moved by a test waits for it to catch up before and after the move, so
// no move lands between a reading of the clock and the deadline set from it. Once per thread.
void followClockDeadlinesOnThisThread();

// Clock::waitUntil on the current clock (kept alive for the wait even if another is installed).
bool waitUntilDeadline(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                       std::int64_t steadyDeadline, const std::function<bool()>& ready);
// Waits on `condition` until `ready()`, on no clock at all: a follower idle here has no deadline
// to catch up with, so no move of a clock waits for it.
void waitWithoutClock(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                      const std::function<bool()>& ready);

// A wall-clock instant (milliseconds since 1970) as UTC text to the second, "2026-12-15T06:50:00Z",
// for what a person reads.
std::string utcTimestampText(std::int64_t epochMilliseconds);
// The same to the millisecond, "2026-12-15T06:50:00.123Z", for lines read beside each other.
std::string utcMillisecondTimestampText(std::int64_t epochMilliseconds);

}  // namespace corvane
