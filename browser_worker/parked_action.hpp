#pragma once

// From a park answer to the live action: the job checked, its destination found among the
// browser contexts, the exact-use step taken, the deadline armed and the value handed to the
// extension in one frame.

#include <cstdint>
#include <optional>
#include <string>

#include "browser_worker/browser_worker_context.hpp"
#include "platform/json/json.hpp"

namespace corvane::browser_worker {

// The first context that holds every field of the destination but `target_kind` with the same
// JSON value; none for a destination without fields or without a form session.
std::optional<Json> observedContextForDestination(const Json& contexts, const Json& destination);

// Runs on the actions queue for each park answer (none when the park failed). The action's
// deadline runs from `parkAnsweredSteadyNanoseconds`, when the actuator handed the action over.
void startParkedBrowserAction(const std::optional<Json>& answer, std::int64_t parkAnsweredSteadyNanoseconds,
                              const BrowserWorkerContext& context);

// Ends an action as failed: logged, acknowledged with `stage`, and told to the extension.
void failBrowserAction(const std::string& actionID, const std::string& stage, const std::string& check,
                       const std::string& browserAction, const BrowserWorkerContext& context);

// What a per-action failure tells the extension.
Json actionFailedFrame(const std::string& actionID, const std::string& stage);

}  // namespace corvane::browser_worker
