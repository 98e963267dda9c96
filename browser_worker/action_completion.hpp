#pragma once

// The end of a live action from the extension's result, and the forwarding of its observations.

#include <string>

#include "browser_worker/browser_worker_context.hpp"
#include "platform/json/json.hpp"

namespace corvane::browser_worker {

// The stage of a result: a failure stage the extension reports itself (exactly as sent), else the
// stage its status means for the action.
std::string browserResultStage(const std::string& action, const std::string& status, const Json& relayed);

// Handles one "fill_result" on the input loop's thread: captures checked, written-back values
// protected and stored, the stage acknowledged, the extension told.
void finishBrowserAction(const Json& message, const BrowserWorkerContext& context);

// Handles one "fill_observations": forwarded to the actuator, once more after a pause when refused.
void reportBrowserObservations(const Json& message, const BrowserWorkerContext& context);

}  // namespace corvane::browser_worker
