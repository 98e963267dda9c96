#pragma once

// The one live browser action of a worker. Thread contract: put and take run under the slot's own
// lock from any thread (the actions queue starts actions and fires deadlines, the input loop
// finishes them); nothing else happens under it. Whichever of result, deadline and unwritable
// frame takes the action first ends it; the others find the slot empty.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/executor.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/json/json.hpp"

namespace corvane::browser_worker {

// A one-shot deadline on an executor. Cancelling before it fires keeps its handler from running;
// copies share one timer, whose thread the last copy ends and waits for.
class ActionDeadline {
public:
    // Runs `handler` once on `executor` when `steadyDeadline` of the injected clock has come,
    // unless cancelled first.
    static ActionDeadline arm(std::shared_ptr<dispatch::Executor> executor, std::int64_t steadyDeadline,
                              dispatch::Task handler);
    void cancel() const;

private:
    std::shared_ptr<dispatch::Timer> timer_;
};

class CorvaneBrowserActionSlot {
public:
    struct Entry {
        Json job;       // the delivery job as the actuator delivered it
        Json observed;  // the browser context that matched its destination
        ActionDeadline deadline;
    };

    // Holds the action, cancelling the deadline of one it replaces.
    void put(const std::string& actionID, Entry entry);
    // Empties the slot and cancels the action's deadline when it holds `actionID` (never the empty
    // id); otherwise changes nothing and gives none.
    std::optional<Entry> take(const std::string& actionID);

private:
    std::mutex lock_;
    std::optional<std::string> actionID_;
    std::optional<Entry> entry_;
};

}  // namespace corvane::browser_worker
