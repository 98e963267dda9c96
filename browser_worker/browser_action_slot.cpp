/*
 * Holds the single live action under a lock and gives it to the first caller naming its id; the
 * action's deadline, a repeating timer that a shared flag cuts down to one run, is cancelled when
 * the action is taken or replaced.
 */
#include "browser_worker/browser_action_slot.hpp"

#include <algorithm>
#include <atomic>

#include "platform/clock/clock.hpp"

namespace corvane::browser_worker {

ActionDeadline ActionDeadline::arm(std::shared_ptr<dispatch::Executor> executor, std::int64_t steadyDeadline,
                                   dispatch::Task handler) {
    // A deadline already past gives a delay of zero; 1,500,000 ns left become 2 ms.
    const std::int64_t remainingNanoseconds = std::max<std::int64_t>(steadyDeadline - currentClock().steadyNanoseconds(), 0);
    // Rounded up, so the handler never runs before the deadline itself.
    const std::int64_t remainingMilliseconds = (remainingNanoseconds + 999'999) / 1'000'000;
    auto fired = std::make_shared<std::atomic<bool>>(false);
    ActionDeadline deadline;
    // The timer repeats; only its first tick counts.
    deadline.timer_ = std::make_shared<dispatch::Timer>(
        std::move(executor), remainingMilliseconds, std::max<std::int64_t>(remainingMilliseconds, 1),
        [fired, handler = std::move(handler)] {
            // The exchange returns the earlier value, so only one tick sees false.
            if (!fired->exchange(true)) handler();
        });
    return deadline;
}

void ActionDeadline::cancel() const {
    if (timer_) timer_->cancel();
}

void CorvaneBrowserActionSlot::put(const std::string& actionID, Entry entry) {
    std::lock_guard<std::mutex> guard(lock_);
    if (entry_) entry_->deadline.cancel();
    actionID_ = actionID;
    entry_ = std::move(entry);
}

std::optional<CorvaneBrowserActionSlot::Entry> CorvaneBrowserActionSlot::take(const std::string& actionID) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!entry_ || actionID.empty() || actionID_ != actionID) return std::nullopt;
    std::optional<Entry> taken = std::move(entry_);
    // Moving out of an optional leaves it engaged, so the slot counts as empty only after this
    // reset.
    entry_.reset();
    actionID_.reset();
    taken->deadline.cancel();
    return taken;
}

}  // namespace corvane::browser_worker
