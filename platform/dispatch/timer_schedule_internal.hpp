#pragma once

// A thread that serves many repeating timers: it keeps them in the order of their next deadlines,
// sleeps on the injected clock until the earliest one, and fires each timer that has fallen due. A
// thread per timer cost every connected agent two sleeping threads, each waking once a second; one
// schedule wakes once per due deadline and the process keeps a handful of threads. The process has
// two: shared() for timers that queue their ticks on executors, waitingTicks() for timers whose
// ticks run on its thread (see timer.hpp).
//
// Thread contract: add() and remove() may come from any thread. The schedule owns one lock
// (mutex_), which guards the order of the timers and each entry's place in it; it is never held
// while an entry fires. fire() runs on the schedule's thread, one entry at a time, in the order
// of the deadlines (entries due at the same instant in the order they were added); on shared() an
// entry must only queue work there, never wait. Once remove() returns the entry never fires again;
// awaitNotFiring() after it returns once a firing in progress has ended too, so what the entry
// points to may go (on the schedule's own thread, where the entry cannot be firing, it returns at
// once).

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace corvane::dispatch::detail {

class TimerSchedule {
public:
    // What the schedule keeps for one timer.
    class Entry : public std::enable_shared_from_this<Entry> {
    public:
        explicit Entry(std::int64_t intervalNanoseconds) : intervalNanoseconds_(intervalNanoseconds) {}
        virtual ~Entry() = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // Queues the timer's tick, or on waitingTicks() runs it; called on the schedule's thread
        // without its lock.
        virtual void fire() = 0;

    private:
        friend class TimerSchedule;
        const std::int64_t intervalNanoseconds_;
        // The rest under the schedule's lock.
        std::pair<std::int64_t, std::uint64_t> place_{0, 0};
        bool scheduled_ = false;
        bool removed_ = false;
    };

    // The process's two schedules; each one's thread starts on first use and lives as long as the
    // process.
    static TimerSchedule& shared();
    static TimerSchedule& waitingTicks();

    // Schedules the entry's first firing at `steadyDeadline`, then one every interval after it.
    void add(const std::shared_ptr<Entry>& entry, std::int64_t steadyDeadline);
    // Takes the entry out for good; never waits.
    void remove(const std::shared_ptr<Entry>& entry);
    // Waits while the entry fires (see the contract above).
    void awaitNotFiring(const Entry& entry);

private:
    TimerSchedule() = default;
    static TimerSchedule* started(const char* threadName);
    void run();
    void insertLocked(const std::shared_ptr<Entry>& entry, std::int64_t steadyDeadline);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable fired_;
    // By (deadline, order of scheduling): the earliest first, equal deadlines in turn.
    std::map<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<Entry>> due_;
    std::uint64_t nextSequence_ = 0;
    // Counts the changes the sleeping thread must look at: an entry added or removed.
    std::uint64_t changes_ = 0;
    const Entry* firing_ = nullptr;
    std::thread::id threadId_;
};

}  // namespace corvane::dispatch::detail
