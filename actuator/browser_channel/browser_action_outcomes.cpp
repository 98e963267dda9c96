// Outcomes of delivered actions: the worker's acknowledgement resolves the action and posts its
// result to the core; observations the extension makes afterwards add page facts to an outcome
// that is being held for them.

#include <algorithm>
#include <array>
#include <exception>
#include <set>

#include "actuator/browser_channel/browser_actuator.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "common/failure_stage.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {
namespace {

const std::set<std::string>& acknowledgementKeys() {
    static const std::set<std::string> keys{"job_id",           "stage",     "browser_action", "runner_status",
                                            "password_cleared", "bot_check", "login_rejected"};
    return keys;
}

const std::set<std::string>& observationKeys() {
    static const std::set<std::string> keys{"job_id", "password_cleared", "bot_check_detected", "login_rejected",
                                            "same_document"};
    return keys;
}

// A job id names one job in a core route: letters and numbers of any script, "_" and "-".
bool isJobID(const std::string& jobID) { return !jobID.empty() && text::consistsOfLettersNumbersOr(jobID, "_-"); }

std::optional<bool> fact(const Json& request, std::string_view key) {
    const Json& value = memberOrNull(request, key);
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

// The page facts a message carries as booleans; the bot check goes by another key in an
// observation, and only an observation can say whether the document stayed.
RequesterBrowserPageResult pageFacts(const Json& request, std::string_view botCheckKey) {
    RequesterBrowserPageResult page;
    page.passwordCleared = fact(request, "password_cleared");
    page.botCheck = fact(request, botCheckKey);
    page.loginRejected = fact(request, "login_rejected");
    page.sameDocument = fact(request, "same_document");
    return page;
}

}  // namespace

bool CorvaneBrowserActuator::deliveredJob(const std::string& jobID) {
    if (claimCache_.holdsLive(jobID)) return true;
    std::lock_guard<std::mutex> guard(browserLock_);
    return (inFlight_ && inFlight_->id == jobID) ||
           std::find(deliveredJobs_.begin(), deliveredJobs_.end(), jobID) != deliveredJobs_.end();
}

void CorvaneBrowserActuator::acknowledgeBrowserAction(const Json& request, RequesterBrowserReply reply) {
    const std::string jobID = trimText(memberOrNull(request, "job_id"));
    const std::string stage = trimText(memberOrNull(request, "stage"));
    if (!channelIdentity().approvedBrowserProfileID || !request.is_object() ||
        keysOf(request) != acknowledgementKeys() || !isJobID(jobID) ||
        !setContains(requesterBrowserActionStages, stage)) {
        reply(browserActuatorRefusal("result_message_shape_rejected"));
        return;
    }
    // Only a job this channel delivered is reported under its identity; one whose wait has ended
    // or whose claim has expired still is, so that the core hears how it went.
    if (!deliveredJob(jobID)) {
        reply(browserActuatorRefusal("result_job_not_held"));
        return;
    }

    // The waiting checkpoint gets its stage first; the core's result follows.
    resolveBrowserAction(jobID, stage, pageFacts(request, "bot_check"));

    bool reported = true;
    try {
        reportBrowserActionResult(jobID, stage, trimText(memberOrNull(request, "browser_action")),
                                  memberOrNull(request, "runner_status"),
                                  memberOrNull(request, "password_cleared"), memberOrNull(request, "bot_check"),
                                  memberOrNull(request, "login_rejected"));
    } catch (const std::exception&) {
        reported = false;
    }
    claimCache_.remove(jobID);
    reply(reported ? Json{{"authorized", true}, {"type", "result_ack"}}
                   : browserActuatorRefusal("result_core_report_failed"));
}

void CorvaneBrowserActuator::observeBrowserAction(const Json& request, RequesterBrowserReply reply) {
    const std::string jobID = trimText(memberOrNull(request, "job_id"));
    bool shaped = channelIdentity().approvedBrowserProfileID && request.is_object() && isJobID(jobID);
    if (shaped) {
        for (const std::string& key : keysOf(request)) shaped = shaped && observationKeys().contains(key);
    }
    if (!shaped) {
        reply(browserActuatorRefusal("observation_message_shape_rejected"));
        return;
    }
    mergeObservations(jobID, pageFacts(request, "bot_check_detected"));
    reply(Json{{"authorized", true}, {"type", "observation_ack"}});
}

void CorvaneBrowserActuator::mergeObservations(const std::string& actionID, const RequesterBrowserPageResult& page) {
    std::shared_ptr<dispatch::Semaphore> latch;
    {
        std::lock_guard<std::mutex> guard(browserLock_);
        auto waiter = pendingWaiters_.find(actionID);
        if (waiter != pendingWaiters_.end()) {
            RequesterBrowserPageResult& merged = resolvedPageResults_[actionID];
            if (page.passwordCleared) merged.passwordCleared = page.passwordCleared;
            if (page.botCheck) merged.botCheck = page.botCheck;
            if (page.loginRejected) merged.loginRejected = page.loginRejected;
            if (page.sameDocument) merged.sameDocument = page.sameDocument;
            latch = std::move(waiter->second);
            pendingWaiters_.erase(waiter);
        }
    }
    if (!latch) {
        // Before the acknowledgement, or after the waiter was woken: the facts come too late.
        corvaneDiagnostic(CorvaneFailureStage::browserActionNotDelivered, "observation_after_answer");
        return;
    }
    latch->signal();
}

void CorvaneBrowserActuator::reportBrowserActionResult(const std::string& actionID, const std::string& stage,
                                                       const std::string& browserAction, const Json& runnerStatus,
                                                       const Json& passwordCleared, const Json& botCheck,
                                                       const Json& loginRejected) {
    const std::optional<std::string_view> reasonCode = requesterBrowserCustomerReasonCode(stage);
    const Json body{{"stage", stage},
                    {"reason_code", reasonCode ? Json(std::string(*reasonCode)) : Json(nullptr)},
                    {"browser_action", browserAction},
                    {"runner_status", runnerStatus},
                    {"password_cleared", passwordCleared},
                    {"bot_check", botCheck},
                    {"login_rejected", loginRejected}};
    browserCoreRequest("POST", "/v1/machine-seed/browser-actions/" + actionID + "/result", Json::object(), body);
}

}  // namespace corvane
