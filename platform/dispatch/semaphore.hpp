#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock/clock.hpp"

namespace corvane::dispatch {

// A counting semaphore whose waits end at a deadline of the injected clock.
class Semaphore {
public:
    explicit Semaphore(std::int64_t initialCount = 0) : count_(initialCount) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void signal();
    // Takes one count, waiting until `steadyDeadline` (kNoDeadline: no limit) for one to be
    // signalled. False when the deadline passed first.
    bool wait(std::int64_t steadyDeadline);

private:
    std::mutex mutex_;
    std::condition_variable signalled_;
    std::int64_t count_;
};

// Opens once `count` count-downs have been made; waiting ends at a deadline of the injected clock.
class Latch {
public:
    explicit Latch(std::int64_t count = 1) : remaining_(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void countDown();
    bool isOpen();
    // True when the latch opened before `steadyDeadline` (kNoDeadline: no limit).
    bool wait(std::int64_t steadyDeadline);

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    std::int64_t remaining_;
};

}  // namespace corvane::dispatch
