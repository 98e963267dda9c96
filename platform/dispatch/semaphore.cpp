#include "platform/dispatch/semaphore.hpp"

namespace corvane::dispatch {

// Notifying under the lock: a waiter may destroy the object as soon as it returns, which it
// cannot do before the notifier has let go of the mutex.
void Semaphore::signal() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++count_;
    signalled_.notify_one();
}

bool Semaphore::wait(std::int64_t steadyDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!waitUntilDeadline(lock, signalled_, steadyDeadline, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
}

void Latch::countDown() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (remaining_ > 0 && --remaining_ == 0) opened_.notify_all();
}

bool Latch::isOpen() {
    std::lock_guard<std::mutex> guard(mutex_);
    return remaining_ <= 0;
}

bool Latch::wait(std::int64_t steadyDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return waitUntilDeadline(lock, opened_, steadyDeadline, [&] { return remaining_ <= 0; });
}

}  // namespace corvane::dispatch
