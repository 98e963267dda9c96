// The three calls a worker makes into the exact-use engine while it runs a delivered action:
// opening the package, authorizing an action that opens nothing, and sealing a value written back.
// The engine checks the proof, the grant and the browser; these relays only gate the call on the
// channel's hello and answer in the engine's own shape: a sentence, never a reason code. Nothing of
// an opened value is logged or kept here.

#include <exception>
#include <functional>
#include <string>

#include "actuator/browser_channel/browser_actuator.hpp"
#include "actuator/browser_channel/destination_binding.hpp"
#include "actuator/exact_use/package_opening.hpp"
#include "actuator/exact_use/writeback_protection.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "common/failure_stage.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane {
namespace {

constexpr CorvaneFailureStage kRelayStage = CorvaneFailureStage::secretUseNotAuthorized;

// The fixed answers of one relay: the check its engine refusal is logged under, and its two texts.
struct ExactUseRelay {
    std::string_view check;
    std::string_view rejected;
    std::string_view unavailable;
};

constexpr ExactUseRelay kAuthorizeRelay{"exact_use_authorize_browser_action", "exact browser action was rejected",
                                        "exact browser action is unavailable"};
constexpr ExactUseRelay kOpenRelay{"exact_use_open_package", "exact package use was rejected",
                                   "exact package use is unavailable"};
constexpr ExactUseRelay kProtectRelay{"exact_use_protect_writeback", "exact writeback protection was rejected",
                                      "exact writeback protection is unavailable"};

// Which binding fields of the open's observed context differ from the destination its grant names.
void logOpenBindingDisagreements(const Json& executionPayload, const Json& observedBrowserContext) {
    const Json& destination = memberOrNull(executionPayload, "destination_context");
    const std::vector<std::string> fields = requesterBrowserDestinationBindingDisagreements(
        observedBrowserContext, destination.is_object() ? destination : Json::object());
    if (fields.empty()) corvaneDiagnostic(kRelayStage, "open_destination_binding_fields_all_equal");
    for (const std::string& field : fields) corvaneDiagnostic(kRelayStage, "open_destination_binding_differs_" + field);
}

// The engine's answer to one relay; its refusal under the relay's texts. `beforeRefusal` runs first
// when the engine refuses.
Json relayed(const ExactUseRelay& relay, const std::function<Json()>& engine,
                    const std::function<void()>& beforeRefusal = {}) {
    // A worker's call into the engine waits on nothing (no browser, child or person): its checks
    // (the proof's authority binding, the grant's spending with the browser's admission measured
    // again) share one reading of the lifecycle record, read afresh for each call.
    RequesterLifecycleRequestScope oneReading;
    try {
        return engine();
    } catch (const std::exception& error) {
        if (beforeRefusal) beforeRefusal();
        return useRefusal(kRelayStage, relay.check, error, std::string(relay.rejected));
    }
}

}  // namespace

bool CorvaneBrowserActuator::relayAvailable(const Json& request) const {
    return secure_enclave::platformCustodyAvailable() && channelIdentity().approvedBrowserProfileID &&
           request.is_object();
}

void CorvaneBrowserActuator::authorizeBrowserAction(const Json& request, RequesterBrowserReply reply) {
    if (!relayAvailable(request)) {
        reply(useFailure(std::string(kAuthorizeRelay.unavailable)));
        return;
    }
    reply(relayed(kAuthorizeRelay, [&] { return useAuthorizeBrowserAction(request); }));
}

void CorvaneBrowserActuator::openPackage(const Json& request, RequesterBrowserReply reply) {
    const Json& executionPayload = memberOrNull(request, "execution_payload");
    const Json& observedBrowserContext = memberOrNull(request, "observed_browser_context");
    if (!relayAvailable(request) || !executionPayload.is_object() || !observedBrowserContext.is_object()) {
        reply(useFailure(std::string(kOpenRelay.unavailable)));
        return;
    }
    // The request's other members, copied one by one: copying the whole request first would copy
    // the execution payload only to drop it.
    Json openRequest = Json::object();
    for (const auto& [key, value] : request.items()) {
        if (key != "execution_payload" && key != "observed_browser_context") openRequest[key] = value;
    }
    reply(relayed(
        kOpenRelay, [&] { return useOpenPackage(openRequest, executionPayload, observedBrowserContext); },
        [&] { logOpenBindingDisagreements(executionPayload, observedBrowserContext); }));
}

void CorvaneBrowserActuator::protectWriteback(const Json& request, RequesterBrowserReply reply) {
    if (!relayAvailable(request)) {
        reply(useFailure(std::string(kProtectRelay.unavailable)));
        return;
    }
    reply(relayed(kProtectRelay, [&] { return useProtectWriteback(request); }));
}

}  // namespace corvane
