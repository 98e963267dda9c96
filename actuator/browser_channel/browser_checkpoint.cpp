// The browser checkpoint of an agent's browser secret action: the one form the request is about is
// found among the live browser channels, the core is asked for a grant with that destination
// bound into the request, the grant goes to the channel that owns the form, and the agent gets a
// stage reply once the browser's outcome is in. No secret passes through here: the worker opens
// the package itself, for its verified destination.

#include <exception>
#include <memory>

#include "actuator/browser_channel/browser_actuator.hpp"
#include "actuator/browser_channel/browser_stages.hpp"
#include "actuator/browser_channel/channel_registry.hpp"
#include "actuator/core_channel/route_allow_list.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "common/failure_stage.hpp"
#include "platform/clock/clock.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {
namespace {

constexpr CorvaneFailureStage kCheckpointStage = CorvaneFailureStage::secretUseNotAuthorized;
constexpr std::string_view kRuntimeErrorDomain = "CorvaneRequesterRuntime";
constexpr std::string_view kCaptureAction = "capture_secret";
constexpr std::string_view kCapturePathSuffix = "/browser-capture-secret";

const Json& objectOrEmpty(const Json& value) {
    static const Json empty = Json::object();
    return value.is_object() ? value : empty;
}

// The agent's view of a failed grant request: the core's own words for a refusal it explained.
Json grantRequestFailureReply(const std::exception& error) {
    corvaneDiagnostic(kCheckpointStage, "browser_checkpoint_request_failed");
    if (const auto* ours = dynamic_cast<const CorvaneError*>(&error)) {
        if (ours->domain() == kRuntimeErrorDomain && ours->code() >= 400 && ours->code() <= 499 &&
            !ours->description().empty()) {
            return Json{{"authorized", false}, {"error", ours->description()}};
        }
    }
    return requesterRuntimeRequestFailureReply(error);
}

// The grant's action id and expiry, when the grant is well formed and still live.
struct CheckedGrant {
    std::string actionID;
    std::int64_t expiresAtEpochMs = 0;
};

std::optional<CheckedGrant> checkedGrant(const Json& answer, const Json& grant, const Json& grantPayload) {
    const std::string requestID = textField(answer, "request_id");
    if (requestID.empty() || !text::consistsOfLettersNumbersOr(requestID, "_-")) return std::nullopt;
    if (textField(grantPayload, "request_id") != requestID) return std::nullopt;
    const std::optional<std::int64_t> expires = intField(grant, "expires_at_epoch_ms");
    if (!expires || currentClock().wallMilliseconds() >= *expires) return std::nullopt;
    return CheckedGrant{requestID, *expires};
}

// The stage reply for a destination that was not matched to exactly one form; none when it was.
std::optional<Json> unmatchedDestinationReply(const RequesterBrowserDestinationOutcome& resolved) {
    using Kind = RequesterBrowserDestinationOutcome::Kind;
    switch (resolved.kind) {
        case Kind::noChannel:
            return requesterBrowserStageReply("browser_unavailable");
        case Kind::notMatched: {
            std::optional<std::string> reasonCode;
            if (auto code = requesterBrowserTargetingReasonCode(resolved.exclusion)) reasonCode = std::string(*code);
            return requesterBrowserStageReply("page_changed", reasonCode);
        }
        case Kind::ambiguous:
            return requesterBrowserStageReply("destination_ambiguous");
        case Kind::matched:
            break;
    }
    return std::nullopt;
}

// The agent's request as it goes to the core, its payload carrying the resolved destination.
Json grantCoreRequest(const Json& intent, const std::string& path, const Json& payload) {
    const Json& query = memberOrNull(intent, "query");
    return Json{{"capability", kCapabilityMCP},
                {"method", "POST"},
                {"path", path},
                {"query", intent.contains("query") ? query : Json::object()},
                {"body", payload},
                {"client_profile_id", memberOrNull(intent, "client_profile_id")},
                {"local_channel_actor_id", memberOrNull(intent, "local_channel_actor_id")}};
}

// The grant handed to the channel that owns the form, and the stage its browser reached. A refused
// delivery is reported to the core as the action's result.
Json deliverGrant(CorvaneBrowserActuator& channel, const CheckedGrant& checked, const Json& grantPayload) {
    // The delivery's checks (the browser's admission measured again, the grant bound to it) wait
    // on nothing: they share one reading of the lifecycle record, taken after the core answered.
    // What follows waits on the browser and reads afresh.
    const RequesterBrowserDelivery delivery = [&] {
        RequesterLifecycleRequestScope oneReading;
        return channel.deliverBrowserAction(checked.actionID, grantPayload, checked.expiresAtEpochMs);
    }();
    if (delivery.refusedStage) {
        try {
            // The agent is answered after this report, within its controller's wait.
            RequesterAgentRelayDeadline withinTheAgentsWait;
            channel.reportBrowserActionResult(checked.actionID, *delivery.refusedStage,
                                              textField(grantPayload, "browser_action"));
        } catch (const std::exception&) {
            // The agent's answer does not depend on the core having the result.
        }
        return requesterBrowserStageReply(*delivery.refusedStage);
    }
    const RequesterBrowserActionOutcome outcome = channel.awaitBrowserActionOutcome(delivery);
    return requesterBrowserStageReply(outcome.stage, std::nullopt, outcome.page);
}

}  // namespace

Json requesterBrowserCheckpoint(RequesterBrowserCheckpointRequest& request) {
    const Json& intent = request.intent;

    // The agent cannot name the destination: only the resolved one goes to the core.
    Json payload = objectOrEmpty(memberOrNull(intent, "payload"));
    payload.erase("destination_context");
    const Json hint = objectOrEmpty(memberOrNull(payload, "browser_context"));
    const std::string action = textField(payload, "action");
    const bool requiresLoginCandidate = action != kCaptureAction && !request.path.ends_with(kCapturePathSuffix);

    RequesterBrowserDestinationOutcome resolved =
        RequesterBrowserChannelRegistry::shared().resolveDestination(hint, requiresLoginCandidate, action);
    auto channel = std::dynamic_pointer_cast<CorvaneBrowserActuator>(resolved.channel);
    if (std::optional<Json> unmatched = unmatchedDestinationReply(resolved)) return std::move(*unmatched);
    // Every registered channel is a browser actuator service; anything else can take no grant.
    if (!channel) return requesterBrowserStageReply("browser_unavailable");
    payload["destination_context"] = resolved.destination;

    Json answered;
    try {
        // The grant request's checks share one reading of the lifecycle record, as a relay's do;
        // the delivery after the core's answer reads again.
        RequesterLifecycleRequestScope oneReading;
        RequesterAgentRelayDeadline withinTheAgentsWait;
        answered = requesterRuntimeCoreRequest(grantCoreRequest(intent, request.path, payload), request.configPath,
                                               request.peer, request.session, request.services);
    } catch (const std::exception& error) {
        return grantRequestFailureReply(error);
    }

    // A core that answered without a browser action is answered through unchanged.
    const Json& answer = memberOrNull(answered, "result");
    const Json& grant = memberOrNull(answer, "browser_action_grant");
    const Json& grantPayload = memberOrNull(grant, "payload");
    if (!grant.is_object() || !grantPayload.is_object()) return answered;

    const std::optional<CheckedGrant> checked = checkedGrant(answer, grant, grantPayload);
    if (!checked) {
        corvaneDiagnostic(kCheckpointStage, "browser_grant_malformed");
        return requesterBrowserStageReply("page_refused");
    }
    return deliverGrant(*channel, *checked, grantPayload);
}

}  // namespace corvane
