#pragma once

#include <cstdint>
#include <memory>

#include "platform/dispatch/executor.hpp"

namespace corvane::dispatch {

// A repeating timer: the first tick after `firstDelayMilliseconds`, then one every
// `intervalMilliseconds`. Ticks are measured on the injected clock. A tick never runs alongside
// the previous one: a tick that falls due while the previous is still queued or running is merged
// into it, and ticks missed while the clock jumped are merged into one.
//
// Two threads time the process's timers, each waking once for the timers that fall due together
// (on the system clock a tick may start up to 20 ms after it falls due). A timer with an executor
// is timed by the timer schedule, which only queues each tick on the executor. A timer without one
// runs each tick on the thread of waiting ticks itself: its ticks cost no hand-off to another
// thread, and those of many timers run one after another on warm caches; a tick there may wait
// (for a network answer), holding up the other timers of that thread, never those of the
// schedule. What may run long (a command, a user's answer) is handed on from there.
class Timer {
public:
    Timer(std::shared_ptr<Executor> executor, std::int64_t firstDelayMilliseconds,
          std::int64_t intervalMilliseconds, Task tick);
    // Ticks run on the thread of waiting ticks (see above).
    Timer(std::int64_t firstDelayMilliseconds, std::int64_t intervalMilliseconds, Task tick);
    // Cancels and waits until the schedule no longer fires this timer, so nothing is queued on the
    // executor after it returns; a tick already running finishes on its executor. A tick running on
    // the thread of waiting ticks is waited for, unless it is this destructor's caller.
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

// Runs `task` once on `executor` after `delayMilliseconds` of the injected clock, timed by the timer
// schedule (so on the system clock it may be queued up to 20 ms late).
void postAfter(std::shared_ptr<Executor> executor, std::int64_t delayMilliseconds, Task task);

}  // namespace corvane::dispatch
