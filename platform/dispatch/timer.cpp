#include "platform/dispatch/timer.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock/clock.hpp"

namespace corvane::dispatch {

struct Timer::State {
    std::shared_ptr<Executor> executor;
    Task tick;
    std::int64_t intervalNanoseconds = 0;
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
    bool tickOutstanding = false;
    std::int64_t ticksStarted = 0;
    std::thread thread;
};

namespace {

void fire(const std::shared_ptr<Timer::State>& state) {
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        if (state->cancelled || state->tickOutstanding) return;
        state->tickOutstanding = true;
    }
    state->executor->post([state] {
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

void runTimer(const std::shared_ptr<Timer::State>& state, std::int64_t firstDeadline) {
    std::int64_t deadline = firstDeadline;
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        waitUntilDeadline(lock, state->wake, deadline, [&] { return state->cancelled; });
        if (state->cancelled) return;
        std::int64_t now = currentClock().steadyNanoseconds();
        if (now < deadline) continue;
        lock.unlock();
        fire(state);
        lock.lock();
        // The next deadline after now on the original grid, so missed ticks merge into this one.
        std::int64_t missed = (now - deadline) / state->intervalNanoseconds;
        deadline += (missed + 1) * state->intervalNanoseconds;
    }
}

}  // namespace

Timer::Timer(std::shared_ptr<Executor> executor, std::int64_t firstDelayMilliseconds,
             std::int64_t intervalMilliseconds, Task tick)
    : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
    state_->tick = std::move(tick);
    state_->intervalNanoseconds = std::max<std::int64_t>(intervalMilliseconds, 1) * 1'000'000;
    std::int64_t firstDeadline = steadyDeadlineAfterMilliseconds(firstDelayMilliseconds);
    std::shared_ptr<State> state = state_;
    state_->thread = std::thread([state, firstDeadline] { runTimer(state, firstDeadline); });
}

Timer::~Timer() {
    cancel();
    if (state_->thread.joinable()) state_->thread.join();
}

void Timer::cancel() {
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->cancelled = true;
    }
    state_->wake.notify_all();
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
