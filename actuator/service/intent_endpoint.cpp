/*
 * Answers a controller's ping with the state of custody and passes its intents on to the core
 * authority. A ping builds its status afresh from two separate readings, the lifecycle record and
 * the exact-use custody, and a failure in either is reported as a state, not as an error. An
 * intent goes through the endpoint to the handler built by requesterIntentForwarding, which looks
 * at the authority's answer, runs the hook if the answer is authorized, and then replies.
 */
#include "actuator/service/intent_endpoint.hpp"

#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/custody/exact_use_state.hpp"
#include "actuator/foundation/custody_marker.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

namespace {

constexpr std::string_view kRuntimeInterface = "non_secret_intent";
constexpr std::string_view kCustodyUnavailable = "custody_unavailable";
constexpr std::string_view kUnavailable = "unavailable";
constexpr std::string_view kVerified = "verified";

Json status(std::string_view lifecycle, std::string_view machineIdentity, std::string_view secretUnwrap) {
    return Json{{"authorized", true},
                {"runtime_interface", kRuntimeInterface},
                {"lifecycle_state", lifecycle},
                {"machine_identity_state", machineIdentity},
                {"secret_unwrap_state", secretUnwrap}};
}

bool lifecyclePresent() {
    try {
        // Called just for whether it throws; the record it returns is not used.
        sharedActiveRequesterLifecycle();
        return true;
    } catch (...) {
        return false;
    }
}

bool custodyVerified() {
    try {
        const Json custody = exactUseCustodyStatus();
        return memberOrNull(custody, "authorized") == true && textField(custody, "custody_state") == kVerified;
    } catch (...) {
        return false;
    }
}

}  // namespace

RequesterIntentEndpoint::RequesterIntentEndpoint(ForwardIntent forwardIntent)
    : forwardIntent_(std::move(forwardIntent)) {}

void RequesterIntentEndpoint::ping(const Reply& reply) const { reply(requesterIntentEndpointStatus()); }

void RequesterIntentEndpoint::submitMCPIntent(const Json& intent, const Reply& reply) const {
    forwardIntent_(intent, reply);
}

Json requesterIntentEndpointStatus() {
    if (requesterCustodyLockedToPreviousBuild()) {
        // Returns before the lifecycle and custody are read, so a locked custody is told apart
        // from one that is merely "unavailable".
        return status(kCustodyUnavailable, kCustodyUnavailable, kCustodyUnavailable);
    }
    const bool lifecycle = lifecyclePresent();
    const bool custody = custodyVerified();
    // The lifecycle is "active" when both readings succeed, while the other two states each follow
    // one reading. With a lifecycle but no verified custody the states are "unavailable",
    // "verified", "unavailable", which shows which half is missing.
    return status(lifecycle && custody ? "active" : kUnavailable, lifecycle ? kVerified : kUnavailable,
                  custody ? kVerified : kUnavailable);
}

xpc::ExportedInterface requesterControllerInterface(std::shared_ptr<const RequesterIntentEndpoint> endpoint) {
    xpc::ExportedInterface interface;
    interface.methodWithoutArgument(std::string(kRequesterPingSelector), [endpoint](xpc::ReplyHandle reply) {
        endpoint->ping([reply](const Json& answer) { reply.reply(answer); });
    });
    interface.method(std::string(kRequesterSubmitIntentSelector), [endpoint](const Json& intent, xpc::ReplyHandle reply) {
        endpoint->submitMCPIntent(intent, [reply](const Json& answer) { reply.reply(answer); });
    });
    return interface;
}

RequesterIntentEndpoint::ForwardIntent requesterIntentForwarding(std::shared_ptr<RequesterCoreAuthority> authority,
                                                                 RequesterAuthorizedIntentHook onAuthorized) {
    return [authority = std::move(authority), onAuthorized = std::move(onAuthorized)](
               const Json& intent, const RequesterIntentEndpoint::Reply& reply) {
        // The callback holds the intent, the reply and the hook by reference, so it must run
        // before submitMCPRequest returns; answering later would need copies.
        authority->submitMCPRequest(intent, [&](const Json& answer) {
            if (onAuthorized && memberOrNull(answer, "authorized") == true && intent.is_object()) {
                // The pollers' starts wait for nothing: they share one reading of the lifecycle
                // record (a relay's own, when the answer came from one).
                RequesterLifecycleRequestScope oneReading;
                onAuthorized(textField(intent, "client_profile_id"), textField(intent, "local_channel_actor_id"));
            }
            reply(answer);
        });
    };
}

}  // namespace corvane
