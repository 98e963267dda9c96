/*
 * Ends a live browser action once the extension has answered, and passes on what was observed. A
 * result takes the action out of the slot, so it can be finished just once. Its stage is then
 * worked out from the extension's words, checked against the captured form and possibly changed by
 * the writeback, before it is acknowledged to the actuator and told to the extension. Observations
 * leave the slot alone and go straight to the actuator connection. Errors thrown by the actuator's
 * calls are caught here and do not reach the input loop.
 */
#include "browser_worker/action_completion.hpp"

#include <optional>

#include "browser_worker/field_readers.hpp"
#include "browser_worker/parked_action.hpp"
#include "common/failure_stage.hpp"
#include "platform/clock/clock.hpp"
#include "platform/dispatch/global_executor.hpp"
#include "platform/dispatch/timer.hpp"

namespace corvane::browser_worker {

namespace {

// A writeback is two actuator calls, protecting the value and storing it, each waiting for its
// reply at most the connection's reply wait: together they bound how long the worker's end waits.
constexpr std::int64_t kWritebackActuatorCalls = 2;

// A relayed reason naming one of these stages is ignored in favour of the status.
// "nothing_to_capture" belongs here because finishBrowserAction sets it itself, after an empty
// capture.
bool isSuccessStage(const std::string& stage) {
    return stage == "delivered" || stage == "completed" || stage == "nothing_to_capture";
}

// Whether the captured form is the one the job named.
bool captureMatchesDestination(const Json& runner, const Json& destination) {
    // Frame and form are read from the browser context, the top-level URL from the runner result
    // beside it; one difference is enough to reject the capture.
    const Json context = member(runner, "browser_context");
    if (!context.is_object()) return false;
    return text(context, "current_url") == text(destination, "frame_url") &&
           text(context, "expected_origin") == text(destination, "frame_origin") &&
           text(context, "form_fingerprint") == text(destination, "form_session_id") &&
           text(runner, "observed_top_level_url") == text(destination, "page_url");
}

// Keeps a missing or non-boolean value apart from false, so that the acknowledgement can send null
// for it.
std::optional<bool> booleanMember(const Json& object, const char* key) {
    Json value = member(object, key);
    return value.is_boolean() ? std::optional<bool>(value.get<bool>()) : std::nullopt;
}

RunnerFacts runnerFacts(const Json& runner) {
    // Without a runner result each fact stays absent; with one, the status is always set and a
    // flag only where it is a boolean.
    if (!runner.is_object()) return {};
    return RunnerFacts{text(runner, "status"), booleanMember(runner, "password_cleared"),
                       booleanMember(runner, "bot_check_detected"), booleanMember(runner, "login_rejected")};
}

// On a login both "completed" and "filled" lead to "delivered", so the status is needed to tell
// them apart. Any stage but "completed" and "delivered" reads as failed, "nothing_to_capture"
// included.
std::string extensionStatus(const std::string& stage, const std::string& status) {
    if (stage == "completed") return "completed";
    if (stage == "delivered") return status == "completed" ? "completed" : "filled";
    return "failed";
}

}  // namespace

std::string browserResultStage(const std::string& action, const std::string& status, const Json& relayed) {
    // Success is never taken from the extension's word alone.
    if (relayed.is_string()) {
        const std::string& stage = relayed.get_ref<const std::string&>();
        // Other strings fall through to the status: a relayed "delivered" with status
        // "target_mismatch" gives "page_changed".
        if (isBrowserActionStage(stage) && !isSuccessStage(stage)) return stage;
    }
    if (status == "completed") return action == "login" ? "delivered" : "completed";
    // Only a login may end as merely filled; for a capture the same status gives "page_refused",
    // so nothing is written back.
    if (status == "filled") return action == "login" ? "delivered" : "page_refused";
    if (status == "target_mismatch") return "page_changed";
    return "page_refused";
}

void finishBrowserAction(const Json& message, const BrowserWorkerContext& context) {
    const std::string actionID = text(message, "action_id");
    // Taking the action also cancels its deadline. A second result for the same id finds nothing
    // and is answered with the failed frame.
    std::optional<CorvaneBrowserActionSlot::Entry> entry = context.slot.take(actionID);
    if (!entry || !member(entry->job, "payload").is_object()) {
        corvaneDiagnostic(CorvaneFailureStage::browserActionNotDelivered, "worker_result_without_live_action");
        context.output.writeMessageIgnoringErrors(actionFailedFrame(actionID, "browser_unavailable"));
        return;
    }
    const Json payload = member(entry->job, "payload");
    const std::string browserAction = text(payload, "browser_action");
    const std::string status = text(message, "status");
    Json destination = member(payload, "destination_context");
    if (!destination.is_object()) destination = Json::object();
    const Json runner = member(message, "runner_result");

    std::string stage = browserResultStage(browserAction, status, member(message, "reason_code"));
    // A mismatch changes the stage, which also skips the empty check and the writeback below, so a
    // value from another form is not stored.
    if (browserAction == "capture_secret" && stage == "completed" && !captureMatchesDestination(runner, destination)) {
        corvaneDiagnostic(CorvaneFailureStage::browserActionNotDelivered, "capture_context_mismatch");
        stage = "page_changed";
    }
    // Untrimmed: the vault keeps exactly what the site holds, white space included.
    const Json generatedValue = member(message, "generated_password");
    const std::string generated = generatedValue.is_string() ? generatedValue.get<std::string>() : std::string();
    if (browserAction == "capture_secret" && stage == "completed" && generated.empty()) stage = "nothing_to_capture";

    if (stage == "completed" &&
        (browserAction == "generate_password" || browserAction == "change_password" || browserAction == "capture_secret")) {
        try {
            // Held to the end of the try block, so it spans both calls of the store. With a reply
            // wait of 5000 ms the deadline lies 10000 ms ahead.
            const auto writing = context.writeback->begin(
                steadyDeadlineAfterMilliseconds(kWritebackActuatorCalls * context.actuator.replyWaitMilliseconds()));
            context.actuator.store(actionID, generated, destination, entry->observed, entry->job);
        } catch (...) {
            corvaneDiagnostic(CorvaneFailureStage::secretUseNotAuthorized, "protect_writeback_rejected");
            stage = "writeback_failed";
        }
    }
    // Acknowledged only after the writeback, because a failed one still changes the stage.
    try {
        context.actuator.acknowledge(actionID, stage, browserAction, runnerFacts(runner));
    } catch (...) {
        // The failed call logged its own line; the extension hears how the action ended anyway.
    }
    context.output.writeMessageIgnoringErrors(
        Json{{"type", "actuator_complete"}, {"action_id", actionID}, {"status", extensionStatus(stage, status)}});
}

void reportBrowserObservations(const Json& message, const BrowserWorkerContext& context) {
    const std::string actionID = text(message, "action_id");
    const Json observations = member(message, "observations");
    if (actionID.empty() || !observations.is_object()) {
        corvaneDiagnostic(CorvaneFailureStage::browserActionNotDelivered, "worker_observations_malformed");
        return;
    }
    // A refusal, a timeout and a lost connection all throw, and each leads to the one retry below.
    try {
        context.actuator.observe(actionID, observations);
        return;
    } catch (...) {
    }
    // The retry runs later, so it copies the id and the observations but keeps a plain pointer:
    // the connection must outlive a pending retry. The executor is global, hence the shared
    // pointer whose deleter does nothing.
    BrowserActuatorConnection* actuator = &context.actuator;
    dispatch::postAfter(std::shared_ptr<dispatch::Executor>(&dispatch::globalExecutor(dispatch::QualityOfService::utility),
                                                            [](dispatch::Executor*) {}),
                        context.limits.observationRetryDelayMilliseconds, [actuator, actionID, observations] {
                            try {
                                actuator->observe(actionID, observations);
                            } catch (...) {
                                corvaneDiagnostic(CorvaneFailureStage::browserActionNotDelivered,
                                                  "worker_observations_dropped_after_retry");
                            }
                        });
}

}  // namespace corvane::browser_worker
