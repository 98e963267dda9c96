// The writeback store: a value the browser wrote back into a vault item, already sealed into a new
// protected package by the exact-use engine, goes to the core as the item's next revision, bound to
// a job this channel delivered and signed by this Mac. The body is built once per job and kept in
// the claim cache with the job, so a store repeated after a failed post sends the same revision
// (same nonce, time and signature) instead of signing a second one.

#include <set>
#include <string>

#include "actuator/browser_channel/browser_actuator.hpp"
#include "actuator/browser_channel/writeback_body.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "common/failure_stage.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane {
namespace {

constexpr CorvaneFailureStage kWritebackStage = CorvaneFailureStage::browserActionNotDelivered;

const std::set<std::string>& writebackStoreKeys() {
    static const std::set<std::string> keys{"job_id", "protected_package", "browser_context"};
    return keys;
}

// The browser action channel's refusal, logged with the check.
Json writebackRefusal(std::string_view check) {
    corvaneDiagnostic(kWritebackStage, check);
    return Json{{"authorized", false},
                {"error", "browser action was not authorized"},
                {"reason_code", std::string(rawValue(kWritebackStage))}};
}

std::string browserWritebackPath(const std::string& jobID) {
    return "/v1/machine-seed/browser-actions/" + jobID + "/writeback";
}

}  // namespace

void CorvaneBrowserActuator::storeBrowserWriteback(const Json& request, RequesterBrowserReply reply) {
    // The job id is taken as the worker names it (trimmed): it only has to name a job held here.
    // platformCustodyAvailable stands for the system release the exact-use custody needs.
    const std::string jobID = trimText(memberOrNull(request, "job_id"));
    const Json& context = memberOrNull(request, "browser_context");
    const Json& package = memberOrNull(request, "protected_package");
    std::optional<Json> job;
    if (secure_enclave::platformCustodyAvailable() && channelIdentity().approvedBrowserProfileID &&
        keysOf(request) == writebackStoreKeys() && !jobID.empty() && context.is_object() && package.is_object()) {
        job = claimCache_.get(jobID);
    }
    if (!job || !memberOrNull(*job, "payload").is_object()) {
        reply(writebackRefusal("writeback_not_bound_to_authorized_action"));
        return;
    }

    std::optional<Json> body = claimCache_.writebackBody(jobID);
    if (!body) {
        try {
            body = browserActuatorFinalizeWritebackBody(package, (*job)["payload"], context);
        } catch (const std::exception&) {
            reply(writebackRefusal("core_writeback_rejected"));
            return;
        }
        claimCache_.putWritebackBody(*body, jobID);
    }

    // Unlike the channel's other core requests, the writeback names no profile or actor: the signed
    // revision and the job speak for it.
    Json answer;
    try {
        answer = coreRequestOnSession(browserCoreRequestRecord("POST", browserWritebackPath(jobID), Json::object(),
                                                               *body, RequesterBrowserChannelIdentity{}));
    } catch (const std::exception&) {
        reply(writebackRefusal("core_writeback_rejected"));
        return;
    }
    reply(answer);
}

}  // namespace corvane
