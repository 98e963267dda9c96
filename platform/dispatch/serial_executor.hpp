#pragma once

#include <memory>
#include <string>

#include "platform/dispatch/executor.hpp"

namespace corvane::dispatch {

// One thread and a queue: tasks run one at a time in the order they were posted. Each connection
// and each named queue has its own, so a task that waits (for a latch another executor signals)
// never holds up any executor but its own.
class SerialExecutor final : public Executor {
public:
    explicit SerialExecutor(std::string label);
    // Runs what is already queued, then ends the thread. Released on its own thread (the last
    // owner dropped by one of its tasks), the thread finishes the queue by itself.
    ~SerialExecutor() override;
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(Task task) override;
    // Whether the calling thread is this executor's thread.
    bool isCurrent() const;
    const std::string& label() const { return label_; }

    struct State;

private:
    std::string label_;
    std::shared_ptr<State> state_;
};

}  // namespace corvane::dispatch
