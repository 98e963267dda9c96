#pragma once

// The objects a worker makes once and every handler reaches: the actuator connection, the action
// slot, the output toward the browser, the actions queue, the limits and the writeback under way.

#include <memory>

#include "browser_worker/browser_action_slot.hpp"
#include "browser_worker/browser_actuator_connection.hpp"
#include "browser_worker/native_message_io.hpp"
#include "browser_worker/worker_constants.hpp"
#include "browser_worker/writeback_in_progress.hpp"
#include "platform/dispatch/executor.hpp"

namespace corvane::browser_worker {

struct BrowserWorkerContext {
    BrowserActuatorConnection& actuator;
    CorvaneBrowserActionSlot& slot;
    NativeMessageOutput& output;
    // Serial: park answers, action starts and deadlines, one at a time.
    std::shared_ptr<dispatch::Executor> actions;
    BrowserWorkerLimits limits;
    // The writeback under way, which the worker's end on a closed browser pipe waits for.
    std::shared_ptr<WritebackInProgress> writeback = std::make_shared<WritebackInProgress>();
};

}  // namespace corvane::browser_worker
