#pragma once

#include <cstdint>
#include <memory>

#include "platform/dispatch/executor.hpp"

namespace corvane::dispatch {

// A repeating timer: the first tick after `firstDelayMilliseconds`, then one every
// `intervalMilliseconds`, each run as a task on `executor`. Ticks are measured on the injected
// clock. A tick never runs alongside the previous one: a tick that falls due while the previous
// is still queued or running is merged into it, and ticks missed while the clock jumped are
// merged into one. Every timer of the process is timed by one shared thread (the timer schedule),
// which only queues the ticks on their executors; on the system clock a tick may be queued up to
// 20 ms after it falls due, so that timers falling due together share one wake-up.
class Timer {
public:
    Timer(std::shared_ptr<Executor> executor, std::int64_t firstDelayMilliseconds,
          std::int64_t intervalMilliseconds, Task tick);
    // Cancels and waits until the schedule no longer fires this timer, so nothing is queued on the
    // executor after it returns; a tick already running finishes on its executor.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // No tick starts after this returns (one that is running finishes).
    void cancel();

    // How many ticks have started: lets tests wait for a tick instead of sleeping.
    std::int64_t ticksStarted() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Runs `task` once on `executor` after `delayMilliseconds` of the injected clock, timed by the same
// schedule as the timers (so on the system clock it may be queued up to 20 ms late).
void postAfter(std::shared_ptr<Executor> executor, std::int64_t delayMilliseconds, Task task);

}  // namespace corvane::dispatch
