#pragma once

// Whether the worker is writing a value back (protecting it and storing it with the actuator), so
// that the worker's end when the browser closes its pipe waits for it: the site may already hold
// that value, and the vault must not be left without it.
//
// Thread contract: one lock guards the running writeback's latch and deadline; it is never held
// while waiting. Writebacks run one at a time (on the input loop's thread); any thread may wait.

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/dispatch/semaphore.hpp"

namespace corvane::browser_worker {

class WritebackInProgress {
public:
    // Marks the writeback as running for the life of the scope.
    class Scope {
    public:
        explicit Scope(WritebackInProgress& owner) : owner_(owner) {}
        ~Scope() { owner_.end(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        WritebackInProgress& owner_;
    };

    // A writeback starts; it ends by `steadyDeadline` at the latest, its calls' own deadlines.
    [[nodiscard]] std::unique_ptr<Scope> begin(std::int64_t steadyDeadline);
    bool running();
    // Returns once no writeback runs, or once the running one's deadline has passed.
    void awaitEnd();

private:
    void end();

    std::mutex lock_;
    std::shared_ptr<dispatch::Latch> ended_;  // lock_; open when the running writeback ends
    std::int64_t deadline_ = 0;               // lock_
};

}  // namespace corvane::browser_worker
