#include "platform/dispatch/timer.hpp"

#include <algorithm>
#include <mutex>

#include "platform/clock/clock.hpp"
#include "platform/dispatch/timer_schedule_internal.hpp"

namespace corvane::dispatch {

struct Timer::State final : detail::TimerSchedule::Entry {
    State(std::shared_ptr<Executor> onExecutor, Task onTick, std::int64_t intervalNanoseconds)
        : Entry(intervalNanoseconds), executor(std::move(onExecutor)), tick(std::move(onTick)) {}

    void fire() override;
    void runTick();
    // The schedule that times the timer: the one that queues ticks, or for a timer without an
    // executor the one that runs them.
    detail::TimerSchedule& schedule() const {
        return executor ? detail::TimerSchedule::shared() : detail::TimerSchedule::waitingTicks();
    }

    // None: the tick runs on the schedule's own thread.
    const std::shared_ptr<Executor> executor;
    const Task tick;
    // Guards what follows; never held while the tick runs.
    std::mutex mutex;
    bool cancelled = false;
    bool tickOutstanding = false;
    std::int64_t ticksStarted = 0;
};

void Timer::State::fire() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (cancelled || tickOutstanding) return;
        tickOutstanding = true;
    }
    if (!executor) {
        runTick();
        return;
    }
    executor->post([state = std::static_pointer_cast<State>(shared_from_this())] { state->runTick(); });
}

void Timer::State::runTick() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (cancelled) {
            tickOutstanding = false;
            return;
        }
        ++ticksStarted;
    }
    tick();
    std::lock_guard<std::mutex> guard(mutex);
    tickOutstanding = false;
}

Timer::Timer(std::shared_ptr<Executor> executor, std::int64_t firstDelayMilliseconds,
             std::int64_t intervalMilliseconds, Task tick)
    : state_(std::make_shared<State>(std::move(executor), std::move(tick),
                                     std::max<std::int64_t>(intervalMilliseconds, 1) * 1'000'000)) {
    state_->schedule().add(state_, steadyDeadlineAfterMilliseconds(firstDelayMilliseconds));
}

Timer::Timer(std::int64_t firstDelayMilliseconds, std::int64_t intervalMilliseconds, Task tick)
    : Timer(nullptr, firstDelayMilliseconds, intervalMilliseconds, std::move(tick)) {}

Timer::~Timer() {
    cancel();
    state_->schedule().awaitNotFiring(*state_);
}

void Timer::cancel() {
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->cancelled = true;
    }
    state_->schedule().remove(state_);
}

std::int64_t Timer::ticksStarted() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->ticksStarted;
}

namespace {

// One task for one deadline: the schedule fires it once, and it takes itself out before it queues
// the task, so the schedule never times it again.
struct OneShot final : detail::TimerSchedule::Entry {
    // The schedule asks every entry for an interval; a one-shot is never scheduled a second time.
    static constexpr std::int64_t kUnusedIntervalNanoseconds = 1;

    OneShot(std::shared_ptr<Executor> onExecutor, Task onDeadline)
        : Entry(kUnusedIntervalNanoseconds), executor(std::move(onExecutor)), task(std::move(onDeadline)) {}

    void fire() override {
        detail::TimerSchedule::shared().remove(shared_from_this());
        executor->post(std::move(task));
    }

    const std::shared_ptr<Executor> executor;
    // Moved out by the one firing, on the schedule's thread.
    Task task;
};

}  // namespace

void postAfter(std::shared_ptr<Executor> executor, std::int64_t delayMilliseconds, Task task) {
    // Timed by the process's one timer schedule: a thread of its own for every delayed task cost
    // a thread's start and end each time (one per login fill).
    detail::TimerSchedule::shared().add(std::make_shared<OneShot>(std::move(executor), std::move(task)),
                                        steadyDeadlineAfterMilliseconds(delayMilliseconds));
}

}  // namespace corvane::dispatch
