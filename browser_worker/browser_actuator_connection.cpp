/*
 * Carries the worker's calls to the actuator and turns each reply into a value or a worker error.
 * Most go through one of two blocking calls: the generic one names the cause of a refusal in its
 * error, while the exact-use one, which opens, authorizes and protects, gives the same error
 * whatever went wrong. Both hand over a prefilled refusal, so that a missing reply does not read
 * as approval. Parking alone is asynchronous and answers through a callback. A writeback uses both
 * kinds in order, protecting the value before the package is stored.
 */
#include "browser_worker/browser_actuator_connection.hpp"

#include <mutex>

#include "browser_worker/field_readers.hpp"
#include "browser_worker/worker_constants.hpp"
#include "browser_worker/worker_error.hpp"
#include "common/failure_stage.hpp"
#include "platform/clock/clock.hpp"
#include "platform/xpc/xpc_error.hpp"

namespace corvane::browser_worker {

namespace {

// The reply each waited call starts from. It has neither a type nor a reason code, so judgeReply
// ends it as uncoded unless a connection error supplies the reason.
const Json& prefilledRefusal() {
    static const Json refusal{{"authorized", false}};
    return refusal;
}

// Only the JSON value true counts: a missing key, the string "true" or the number 1 is a refusal.
bool isAuthorized(const Json& reply) {
    auto found = reply.find("authorized");
    return found != reply.end() && found->is_boolean() && found->get<bool>();
}

// Builds the error and leaves the throwing to the caller; the check is what tells one refusal from
// another.
CorvaneError refused(const std::string& check) {
    return corvaneWorkerFailure(BrowserWorkerErrorCode::actuatorCallRefused, CorvaneFailureStage::browserNotAdmitted,
                                check);
}

CorvaneError exactUseRefused() {
    return corvaneWorkerFailure(BrowserWorkerErrorCode::exactUseRefused, CorvaneFailureStage::secretUseNotAuthorized,
                                "worker_exact_use_refused");
}

// The generic judgement of a reply that arrived (or of the prefilled refusal).
Json judgeReply(const Json& reply, const std::optional<std::string>& errorReason,
                const std::set<std::string>& forwardingNonFatalReplyTypes) {
    if (isAuthorized(reply)) return reply;
    // Untrimmed: only a type exactly as the actuator names it is let through.
    auto type = reply.find("type");
    if (type != reply.end() && type->is_string()) {
        const std::string& value = type->get_ref<const std::string&>();
        // The reply let through here is still unauthorized, so a caller that passes types must
        // look at the type before it relies on the answer. Only values from the caller's own set
        // reach the log line.
        if (!value.empty() && forwardingNonFatalReplyTypes.contains(value)) {
            corvaneDiagnostic(CorvaneFailureStage::browserActionNotDelivered, "worker_nonfatal_" + value);
            return reply;
        }
    }
    // A connection error takes precedence over a reason code in the reply.
    if (errorReason) throw refused(*errorReason);
    // Only a code that passes the allowlist becomes the check; other text from the reply is left
    // out and the refusal ends as uncoded.
    if (auto coded = corvaneAllowlistedCheck(member(reply, "reason_code"))) throw refused(*coded);
    throw refused("worker_actuator_reply_unauthorized_uncoded");
}

}  // namespace

// Reduces an error to one of four fixed words. An unknown domain or code gives the last one, so
// the error's own text is not passed on.
std::string connectionErrorReason(const CorvaneError& error) {
    if (error.is(xpc::kXpcConnectionErrorDomain, xpc::kXpcConnectionInterrupted)) return "worker_xpc_connection_interrupted";
    if (error.is(xpc::kXpcConnectionErrorDomain, xpc::kXpcConnectionInvalid)) return "worker_xpc_connection_invalid";
    if (error.is(xpc::kXpcConnectionErrorDomain, xpc::kXpcReplyInvalid)) return "worker_xpc_reply_invalid";
    return "worker_xpc_error_other";
}

BrowserActuatorConnection::BrowserActuatorConnection(std::unique_ptr<xpc::ClientConnection> connection,
                                                     std::int64_t replyWaitMilliseconds)
    : connection_(std::move(connection)), replyWaitMilliseconds_(replyWaitMilliseconds) {}

std::unique_ptr<BrowserActuatorConnection> BrowserActuatorConnection::toActuator(std::int64_t replyWaitMilliseconds) {
    // Never reconnects: a worker whose actuator went away is ended by the browser and started anew.
    return std::make_unique<BrowserActuatorConnection>(
        xpc::ClientConnection::toService(kRequesterActuatorMachServiceName), replyWaitMilliseconds);
}

std::int64_t BrowserActuatorConnection::defaultDeadline() const {
    // Reckoned anew for each call, so a store, which makes two, may wait twice as long: 10 s with
    // a reply wait of 5000 ms.
    return steadyDeadlineAfterMilliseconds(replyWaitMilliseconds_);
}

Json BrowserActuatorConnection::call(std::int64_t steadyDeadline,
                                     const std::set<std::string>& forwardingNonFatalReplyTypes,
                                     const std::string& method, const Json& request) {
    if (!connection_) {
        throw corvaneWorkerFailure(BrowserWorkerErrorCode::actuatorProxyUnavailable,
                                   CorvaneFailureStage::browserNotAdmitted, "worker_actuator_proxy_unavailable");
    }
    xpc::WaitedReply waited = connection_->sendAndWait(method, request, prefilledRefusal(), steadyDeadline);
    // Checked before the reply, so an expired wait gets its own check and not the uncoded one that
    // the prefilled refusal would give.
    if (!waited.answered) throw refused("worker_actuator_reply_timeout");
    std::optional<std::string> errorReason;
    if (waited.error) errorReason = connectionErrorReason(*waited.error);
    return judgeReply(waited.reply, errorReason, forwardingNonFatalReplyTypes);
}

Json BrowserActuatorConnection::exactUseCall(const std::string& method, const Json& request) {
    if (!connection_) {
        throw corvaneWorkerFailure(BrowserWorkerErrorCode::exactUseProxyUnavailable,
                                   CorvaneFailureStage::secretUseNotAuthorized, "worker_exact_use_proxy_unavailable");
    }
    xpc::WaitedReply waited = connection_->sendAndWait(method, request, prefilledRefusal(), defaultDeadline());
    // Timeout, connection error and refusal end in the same error; the reply's type and reason
    // code are not consulted, so nothing is let through without authorization.
    if (!waited.answered || !isAuthorized(waited.reply)) throw exactUseRefused();
    return waited.reply;
}

void BrowserActuatorConnection::park(const std::string& browserChannelID,
                                     std::function<void(std::optional<Json>)> completion) {
    // Shared by both callbacks below, so it lives as long as either of them does. The flag lets
    // the first of reply and error count and drops whatever follows.
    struct Answer {
        std::mutex lock;
        bool answered = false;
        std::function<void(std::optional<Json>)> completion;
    };
    auto answer = std::make_shared<Answer>();
    answer->completion = std::move(completion);
    auto answerOnce = [answer](std::optional<Json> reply) {
        {
            std::lock_guard<std::mutex> guard(answer->lock);
            if (answer->answered) return;
            answer->answered = true;
        }
        // Run outside the lock, so a slow completion does not hold up a second callback, which
        // only needs to see the flag.
        answer->completion(std::move(reply));
    };
    if (!connection_) {
        // Here the completion runs on the caller's own thread, before park returns.
        answerOnce(std::nullopt);
        return;
    }
    // No deadline is passed: unlike the other calls, the poll is not bounded by the reply wait.
    connection_->send(
        selector::kParkBrowserAction, Json{{"browser_channel_id", browserChannelID}},
        [answerOnce](const Json& reply) { answerOnce(reply.is_object() ? std::optional<Json>(reply) : std::nullopt); },
        [answerOnce](const CorvaneError&) { answerOnce(std::nullopt); });
}

std::string BrowserActuatorConnection::open(const Json& openRequest, const Json& executionPayload,
                                            const Json& observedBrowserContext) {
    // Works on a copy; the payload and the context set here replace entries of the same name in
    // the request.
    Json request = openRequest;
    request["execution_payload"] = executionPayload;
    request["observed_browser_context"] = observedBrowserContext;
    Json reply = exactUseCall(selector::kOpenPackage, request);
    auto value = reply.find("secretValue");
    // An authorized reply without a string value is an error of its own, while an empty string is
    // handed on as the value.
    if (value == reply.end() || !value->is_string()) {
        throw corvaneWorkerFailure(BrowserWorkerErrorCode::openPackageNoValue, CorvaneFailureStage::secretUseNotAuthorized,
                                   "worker_open_package_no_value");
    }
    return value->get<std::string>();
}

void BrowserActuatorConnection::authorize(const std::string& jobID, const Json& executionPayload,
                                          const Json& observedBrowserContext) {
    // The reply's content is not used: returning without an exception is the permission.
    exactUseCall(selector::kAuthorizeBrowserAction,
                 Json{{"job_id", jobID}, {"payload", executionPayload}, {"observed_browser_context", observedBrowserContext}});
}

void BrowserActuatorConnection::store(const std::string& jobID, const std::string& generated, const Json& destination,
                                      const Json& observed, const Json& job) {
    // Both are copies, so changing the plan's field name below leaves the caller's job as it was.
    Json payload = member(job, "payload");
    Json plan = member(payload, "writeback_plan");
    if (!payload.is_object() || !plan.is_object()) {
        throw corvaneWorkerFailure(BrowserWorkerErrorCode::writebackPlanAbsent, CorvaneFailureStage::internalError,
                                   "worker_writeback_plan_absent");
    }
    // The plan names the payload's field, and none when the payload names none.
    plan.erase("field_name");
    if (payload.contains("field_name")) plan["field_name"] = payload["field_name"];
    // This request carries the plaintext and the context that was observed; the store after it
    // carries only the protected package and the destination.
    Json protectedReply = exactUseCall(selector::kProtectWriteback, Json{{"plaintext", generated},
                                                                         {"plan", plan},
                                                                         {"job_id", jobID},
                                                                         {"execution_payload", payload},
                                                                         {"observed_browser_context", observed}});
    Json package = member(protectedReply, "protected_package");
    // Without a package there is nothing to store, so the second call is not made.
    if (!package.is_object()) {
        throw corvaneWorkerFailure(BrowserWorkerErrorCode::writebackPackageAbsent,
                                   CorvaneFailureStage::secretUseNotAuthorized, "worker_writeback_package_absent");
    }
    // No reply type is let through, so returning means that the store was authorized. A refusal
    // throws although the value has already been protected, and the package is then dropped.
    call(defaultDeadline(), {}, selector::kStoreBrowserWriteback,
         Json{{"job_id", jobID}, {"protected_package", package}, {"browser_context", destination}});
}

void BrowserActuatorConnection::acknowledge(const std::string& actionID, const std::string& stage,
                                            const std::string& browserAction, const RunnerFacts& facts) {
    // An absent fact is sent as null under its key, so it stays distinct from a flag that is
    // false.
    auto orNull = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
    call(defaultDeadline(), {}, selector::kAcknowledgeBrowserAction,
         Json{{"job_id", actionID},
              {"stage", stage},
              {"browser_action", browserAction},
              {"runner_status", orNull(facts.runnerStatus)},
              {"password_cleared", orNull(facts.passwordCleared)},
              {"bot_check", orNull(facts.botCheck)},
              {"login_rejected", orNull(facts.loginRejected)}});
}

void BrowserActuatorConnection::observe(const std::string& actionID, const Json& observations) {
    Json request{{"job_id", actionID}};
    // Only these four keys go on, and only as booleans; a text such as "true" is dropped. When
    // none is left, the call still goes out with the id alone.
    for (const char* key : {"password_cleared", "bot_check_detected", "login_rejected", "same_document"}) {
        Json value = member(observations, key);
        if (value.is_boolean()) request[key] = value;
    }
    call(defaultDeadline(), {}, selector::kObserveBrowserAction, request);
}

// Picks the method by the message's type. A type not handled here always throws, since the refusal
// made up for it has neither a forwarded type nor a reason code.
Json BrowserActuatorConnection::submitBrowserMessage(const Json& message) {
    const std::string type = text(message, "type");
    if (type == "diagnostic") {
        // Event and status come from the extension, so both must pass the allowlist before they
        // are logged; when neither does, the line reads extension_unnamed_none.
        const std::string event = corvaneAllowlistedCheck(member(message, "event")).value_or("unnamed");
        const std::string status = corvaneAllowlistedCheck(member(message, "status")).value_or("none");
        corvaneDiagnostic(CorvaneFailureStage::browserActionNotDelivered, "extension_" + event + "_" + status);
        // Marked authorized like a real reply, though nothing was sent to the actuator.
        return Json{{"authorized", true}, {"type", "diagnostic_ack"}};
    }
    // A reply of the listed type is returned although it is not authorized; other refusals throw.
    if (type == "hello") return call(defaultDeadline(), {"hello_enrollment_required"}, selector::kBrowserHello, message);
    // Both context messages let "context_nack" through in the same way, so the caller learns of a
    // rejected context from the reply and not from an error.
    if (type == "context.upsert") {
        return call(defaultDeadline(), {"context_nack"}, selector::kUpsertBrowserContext, message);
    }
    if (type == "context.clear") {
        return call(defaultDeadline(), {"context_nack"}, selector::kClearBrowserContext, message);
    }
    // Nothing else is relayed: the refusal is judged like one from the actuator.
    return judgeReply(Json{{"authorized", false}, {"error", "browser message was unsupported"}}, std::nullopt, {});
}

}  // namespace corvane::browser_worker
