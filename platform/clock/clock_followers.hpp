#pragma once

// The threads that act on the clock's deadlines for others (the timer schedules), as a clock moved
// by command sees them. Such a thread registers once, from itself; every wait it makes through
// waitUntilDeadline() is noted here, so a ManualClock can tell whether it has caught up with a move:
// back in a wait that nothing has readied and whose deadline is still ahead.
//
// Thread contract: one process-wide lock, clockFollowersMutex(), guards every record. A follower
// takes it while it holds the lock of the wait it enters or leaves; a reader holding it may only
// try that lock (never block on it), so the two orders never meet.

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace corvane {

class Clock;

struct ClockFollower {
    // The clock of the wait the thread is in, or of its last one.
    const Clock* clock = nullptr;
    bool inWait = false;
    // While in a wait: its lock, what ends it, and its deadline.
    std::mutex* mutex = nullptr;
    const std::function<bool()>* ready = nullptr;
    std::int64_t steadyDeadline = 0;
};

std::mutex& clockFollowersMutex();
// Every follower of the process; followers live as long as the process (their threads never end).
const std::vector<ClockFollower*>& clockFollowersLocked();
// The calling thread's record, or nullptr when it is no follower.
ClockFollower* thisThreadClockFollower();

}  // namespace corvane
