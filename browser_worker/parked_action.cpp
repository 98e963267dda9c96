#include "browser_worker/parked_action.hpp"

#include <algorithm>
#include <vector>

#include "browser_worker/field_readers.hpp"
#include "common/failure_stage.hpp"
#include "platform/bytes.hpp"
#include "platform/clock/clock.hpp"

namespace corvane::browser_worker {

namespace {

std::int64_t nowSteady() { return currentClock().steadyNanoseconds(); }

// The JSON text of {key: value}, sorted keys; none when the value cannot be written.
std::optional<std::string> oneEntryText(const std::string& key, const Json& value) {
    try {
        return writeJSON(Json{{key, value}});
    } catch (...) {
        return std::nullopt;
    }
}

bool contextHolds(const Json& context, const Json& destination, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        auto wanted = destination.find(key);
        auto seen = context.find(key);
        if (wanted == destination.end() || seen == context.end()) return false;
        std::optional<std::string> wantedText = oneEntryText(key, *wanted);
        std::optional<std::string> seenText = oneEntryText(key, *seen);
        if (!wantedText || !seenText || *wantedText != *seenText) return false;
    }
    return true;
}

void onDeadline(const std::string& jobID, const std::string& browserAction, const BrowserWorkerContext& context) {
    if (context.slot.take(jobID)) {
        failBrowserAction(jobID, "deadline_exceeded", "operation_deadline", browserAction, context);
    }
}

Json secretActionFrame(const std::string& jobID, const Json& payload, const Json& destination,
                       const std::optional<std::string>& secret) {
    return Json{{"type", "browser_secret_action"},
                {"action_id", jobID},
                {"destination_context", destination},
                {"browser_action", member(payload, "browser_action")},
                {"expected_context", member(payload, "expected_context")},
                {"field_evidence", member(payload, "field_evidence")},
                {"username_value", member(payload, "username_value")},
                {"current_password_value", secret ? Json(*secret) : Json(nullptr)},
                {"password_style", member(payload, "password_style")}};
}

}  // namespace

Json actionFailedFrame(const std::string& actionID, const std::string& stage) {
    return Json{{"type", "actuator_failed"},
                {"action_id", actionID.empty() ? Json(nullptr) : Json(actionID)},
                {"reason_code", stage},
                {"error", "protected browser action was not delivered"}};
}

std::optional<Json> observedContextForDestination(const Json& contexts, const Json& destination) {
    if (!destination.is_object() || !contexts.is_array()) return std::nullopt;
    std::vector<std::string> keys;
    for (const auto& [key, value] : destination.items()) {
        if (key != "target_kind") keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    if (keys.empty() || text(destination, "form_session_id").empty()) return std::nullopt;
    for (const Json& context : contexts) {
        if (context.is_object() && contextHolds(context, destination, keys)) return context;
    }
    return std::nullopt;
}

void failBrowserAction(const std::string& actionID, const std::string& stage, const std::string& check,
                       const std::string& browserAction, const BrowserWorkerContext& context) {
    corvaneDiagnostic(CorvaneFailureStage::browserActionNotDelivered, check);
    try {
        context.actuator.acknowledge(actionID, stage, browserAction);
    } catch (...) {
        // The failed call logged its own line; the extension is told either way.
    }
    context.output.writeMessageIgnoringErrors(actionFailedFrame(actionID, stage));
}

namespace {

// The delivery job of an authorized park answer; none, after telling the extension the worker is
// idle, when the park was refused or no job came.
std::optional<Json> deliveredJob(const std::optional<Json>& answer, const BrowserWorkerContext& context) {
    const Json idle{{"type", "actuator_idle"}};
    if (!answer || !member(*answer, "authorized").is_boolean() || !member(*answer, "authorized").get<bool>()) {
        corvaneDiagnostic(CorvaneFailureStage::browserNotAdmitted, "worker_park_not_authorized");
        context.output.writeMessageIgnoringErrors(idle);
        return std::nullopt;
    }
    const Json job = member(*answer, "delivery_job");
    if (!job.is_object()) {
        context.output.writeMessageIgnoringErrors(idle);
        return std::nullopt;
    }
    return job;
}

// The exact-use step for the observed page: the package opened when the job carries an open
// request (its value in `secret`), else the action authorized. False once the action was failed.
bool passedExactUseBoundary(const Json& job, const std::string& jobID, const Json& payload, const Json& observed,
                            const std::string& browserAction, const BrowserWorkerContext& context,
                            std::optional<std::string>& secret) {
    try {
        const Json openRequest = member(job, "open_request");
        if (openRequest.is_object()) {
            secret = context.actuator.open(openRequest, payload, observed);
        } else {
            context.actuator.authorize(jobID, payload, observed);
        }
        return true;
    } catch (...) {
        failBrowserAction(jobID, "page_changed", "exact_use_boundary_refused", browserAction, context);
        return false;
    }
}

// Hands the action to the extension. The value lives only as long as its frame is being written; an
// action whose frame could not be written is failed unless its deadline took it first.
void sendSecretAction(const std::string& jobID, const Json& payload, const Json& destination,
                      std::optional<std::string>& secret, const std::string& browserAction,
                      const BrowserWorkerContext& context) {
    bool written = false;
    Json frame = secretActionFrame(jobID, payload, destination, secret);
    try {
        context.output.writeMessage(frame);
        written = true;
    } catch (...) {
    }
    if (secret) secureWipe(*secret);
    if (frame["current_password_value"].is_string()) secureWipe(frame["current_password_value"].get_ref<std::string&>());
    if (!written && context.slot.take(jobID)) {
        failBrowserAction(jobID, "page_refused", "worker_action_frame_unwritable", browserAction, context);
    }
}

}  // namespace

void startParkedBrowserAction(const std::optional<Json>& answer, std::int64_t parkAnsweredSteadyNanoseconds,
                              const BrowserWorkerContext& context) {
    const std::optional<Json> job = deliveredJob(answer, context);
    if (!job) return;
    const std::string jobID = text(*job, "job_id");
    const Json payload = member(*job, "payload");
    if (jobID.empty() || !payload.is_object() || text(payload, "delivery_action") != "browser_secret_runner") {
        failBrowserAction(jobID, "page_refused", "worker_parked_action_malformed", "", context);
        return;
    }
    const std::string browserAction = text(payload, "browser_action");
    Json destination = member(payload, "destination_context");
    if (!destination.is_object()) destination = Json::object();
    Json contexts = member(*answer, "browser_contexts");
    if (!contexts.is_array()) contexts = Json::array();

    std::optional<Json> observed = observedContextForDestination(contexts, destination);
    if (!observed) {
        failBrowserAction(jobID, "page_changed", "destination_not_in_registry", browserAction, context);
        return;
    }
    std::optional<std::string> secret;
    if (!passedExactUseBoundary(*job, jobID, payload, *observed, browserAction, context, secret)) return;

    // The deadline runs from the park answer, not from the end of the exact-use step, so the
    // worker never acts after the actuator has stopped waiting for the outcome.
    const std::int64_t deadline =
        parkAnsweredSteadyNanoseconds + context.limits.actionDeadlineMilliseconds * 1'000'000;
    if (nowSteady() >= deadline) {
        failBrowserAction(jobID, "deadline_exceeded", "operation_deadline", browserAction, context);
        return;
    }
    ActionDeadline timer = ActionDeadline::arm(context.actions, deadline, [jobID, browserAction, context] {
        onDeadline(jobID, browserAction, context);
    });
    context.slot.put(jobID, CorvaneBrowserActionSlot::Entry{*job, *observed, timer});
    sendSecretAction(jobID, payload, destination, secret, browserAction, context);
}

}  // namespace corvane::browser_worker
