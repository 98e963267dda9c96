/*
 * Lets one thread wait for a writeback that another is running. Beginning sets a fresh latch and
 * deadline, and ending removes the latch and releases its waiters. The lock covers only these
 * fields, not the wait.
 */
#include "browser_worker/writeback_in_progress.hpp"

namespace corvane::browser_worker {

std::unique_ptr<WritebackInProgress::Scope> WritebackInProgress::begin(std::int64_t steadyDeadline) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ended_ = std::make_shared<dispatch::Latch>(1);
        deadline_ = steadyDeadline;
    }
    return std::make_unique<Scope>(*this);
}

void WritebackInProgress::end() {
    std::shared_ptr<dispatch::Latch> ended;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Taking the latch out makes running() false and a repeated end() harmless.
        ended = std::move(ended_);
        ended_.reset();
    }
    if (ended) ended->countDown();
}

bool WritebackInProgress::running() {
    std::lock_guard<std::mutex> guard(lock_);
    return ended_ != nullptr;
}

void WritebackInProgress::awaitEnd() {
    std::shared_ptr<dispatch::Latch> ended;
    std::int64_t deadline = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ended = ended_;
        deadline = deadline_;
    }
    // Waiting under the lock would block end(). If the writeback ended after running() was asked,
    // there is no latch and this returns at once.
    if (ended) ended->wait(deadline);
}

}  // namespace corvane::browser_worker
