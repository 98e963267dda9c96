#pragma once

#include <functional>

namespace corvane::dispatch {

using Task = std::function<void()>;

// Where work runs: a serial executor (one thread, tasks in order) or a global pool.
class Executor {
public:
    virtual ~Executor() = default;
    // Queues the task and returns at once. A task posted to an executor that has ended is dropped.
    virtual void post(Task task) = 0;
};

}  // namespace corvane::dispatch
