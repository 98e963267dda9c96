#include "platform/dispatch/timer.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock/clock.hpp"
#include "platform/dispatch/timer_schedule_internal.hpp"

namespace corvane::dispatch {

struct Timer::State final : detail::TimerSchedule::Entry {
    State(std::shared_ptr<Executor> onExecutor, Task onTick, std::int64_t intervalNanoseconds)
        : Entry(intervalNanoseconds), executor(std::move(onExecutor)), tick(std::move(onTick)) {}

    void fire() override;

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
    executor->post([state = std::static_pointer_cast<State>(shared_from_this())] {
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            if (state->cancelled) {
                state->tickOutstanding = false;
                return;
            }
            ++state->ticksStarted;
        }
        state->tick();
        std::lock_guard<std::mutex> guard(state->mutex);
        state->tickOutstanding = false;
    });
}

Timer::Timer(std::shared_ptr<Executor> executor, std::int64_t firstDelayMilliseconds,
             std::int64_t intervalMilliseconds, Task tick)
    : state_(std::make_shared<State>(std::move(executor), std::move(tick),
                                     std::max<std::int64_t>(intervalMilliseconds, 1) * 1'000'000)) {
    detail::TimerSchedule::shared().add(state_, steadyDeadlineAfterMilliseconds(firstDelayMilliseconds));
}

Timer::~Timer() {
    cancel();
    detail::TimerSchedule::shared().awaitNotFiring(*state_);
}

void Timer::cancel() {
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->cancelled = true;
    }
    detail::TimerSchedule::shared().remove(state_);
}

std::int64_t Timer::ticksStarted() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->ticksStarted;
}

void postAfter(std::shared_ptr<Executor> executor, std::int64_t delayMilliseconds, Task task) {
    std::int64_t deadline = steadyDeadlineAfterMilliseconds(delayMilliseconds);
    std::thread([executor = std::move(executor), deadline, task = std::move(task)]() mutable {
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock<std::mutex> lock(mutex);
        waitUntilDeadline(lock, never, deadline, [] { return false; });
        lock.unlock();
        executor->post(std::move(task));
    }).detach();
}

}  // namespace corvane::dispatch
