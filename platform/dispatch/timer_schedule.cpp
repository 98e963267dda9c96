#include <pthread.h>
#include <sys/prctl.h>

#include "platform/clock/clock.hpp"
#include "platform/dispatch/timer_schedule_internal.hpp"

namespace corvane::dispatch::detail {

namespace {

// How late the kernel may end the schedule's sleep. The timers of connected agents fall due at
// scattered instants, one a second each; a wait allowed to end this much later serves those that
// fall due close together with one wake-up instead of one each. Ticks paced at a second, and
// deadlines of seconds, do not notice 20 ms.
constexpr unsigned long kTimerScheduleSlackNanoseconds = 20'000'000;

}  // namespace

TimerSchedule* TimerSchedule::started(const char* threadName) {
    // Never destroyed: its detached thread runs until the process ends.
    auto* created = new TimerSchedule();
    std::lock_guard<std::mutex> guard(created->mutex_);
    std::thread thread([created, threadName] {
        pthread_setname_np(pthread_self(), threadName);
        ::prctl(PR_SET_TIMERSLACK, kTimerScheduleSlackNanoseconds);
        followClockDeadlinesOnThisThread();
        created->run();
    });
    created->threadId_ = thread.get_id();
    thread.detach();
    return created;
}

TimerSchedule& TimerSchedule::shared() {
    static TimerSchedule* schedule = started("timers");
    return *schedule;
}

TimerSchedule& TimerSchedule::waitingTicks() {
    static TimerSchedule* schedule = started("timers.waiting");
    return *schedule;
}

void TimerSchedule::insertLocked(const std::shared_ptr<Entry>& entry, std::int64_t steadyDeadline) {
    entry->place_ = {steadyDeadline, nextSequence_++};
    entry->scheduled_ = true;
    due_.emplace(entry->place_, entry);
}

void TimerSchedule::add(const std::shared_ptr<Entry>& entry, std::int64_t steadyDeadline) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (entry->removed_ || entry->scheduled_) return;
        insertLocked(entry, steadyDeadline);
        ++changes_;
    }
    changed_.notify_one();
}

void TimerSchedule::remove(const std::shared_ptr<Entry>& entry) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        entry->removed_ = true;
        if (!entry->scheduled_) return;
        due_.erase(entry->place_);
        entry->scheduled_ = false;
        ++changes_;
    }
    changed_.notify_one();
}

void TimerSchedule::awaitNotFiring(const Entry& entry) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() == threadId_) return;
    fired_.wait(lock, [&] { return firing_ != &entry; });
}

void TimerSchedule::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (due_.empty()) {
            // Nothing to time: not a waiter on the clock until a timer is added.
            waitWithoutClock(lock, changed_, [&] { return !due_.empty(); });
        }
        const std::uint64_t seen = changes_;
        waitUntilDeadline(lock, changed_, due_.begin()->first.first, [&] { return changes_ != seen; });
        // Held for the reading: this thread outlives any one installed clock.
        std::int64_t now = currentClockShared()->steadyNanoseconds();
        while (!due_.empty() && due_.begin()->first.first <= now) {
            auto node = due_.extract(due_.begin());
            std::shared_ptr<Entry> entry = std::move(node.mapped());
            entry->scheduled_ = false;
            firing_ = entry.get();
            lock.unlock();
            entry->fire();
            lock.lock();
            // A tick run here may have taken a while: the ticks missed meanwhile merge into it, and
            // the timers that fell due meanwhile fire now.
            now = currentClockShared()->steadyNanoseconds();
            if (!entry->removed_) {
                // The next deadline after now on the entry's own grid, so ticks missed while the
                // clock jumped merge into this one.
                const std::int64_t deadline = node.key().first;
                const std::int64_t missed = (now - deadline) / entry->intervalNanoseconds_;
                insertLocked(entry, deadline + (missed + 1) * entry->intervalNanoseconds_);
            }
            // Let go of this thread's share while a timer being destroyed still waits with its
            // own, so the entry (its executor, its tick's captures) is released elsewhere.
            entry.reset();
            firing_ = nullptr;
            fired_.notify_all();
        }
    }
}

}  // namespace corvane::dispatch::detail
