#include "actuator/browser_channel/codex_browser_actuator.hpp"

#include "actuator/browser_channel/writeback_body.hpp"
#include "actuator/core_channel/approved_profiles.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

namespace {

bool startChecksPass(const Json& profile, const Json& peer, const std::string& profileID,
                     const std::string& actorID) {
    return profile.is_object() && textField(profile, "status") == "active" &&
           textField(profile, "client_profile_id") == profileID && requesterActorId(profile) == actorID &&
           callerGuardMatches(profile, peer) && callerGuardNamesInAppAgent(profile);
}

}  // namespace

bool callerGuardNamesInAppAgent(const Json& profile) {
    const Json* guard = memberIfPresent(profile, "caller_guard");
    const Json* identity = guard != nullptr ? memberIfPresent(*guard, "stable_macos_signing_identity") : nullptr;
    return identity != nullptr && identity->is_object() &&
           textField(*identity, "identifier") == kInAppAgentSigningIdentifier &&
           textField(*identity, "team_identifier") == kInAppAgentTeamIdentifier;
}

CorvaneCodexBrowserActuator::CorvaneCodexBrowserActuator(const std::string& configPath, Json peer,
                                                         DeliveryJobPollerSetup setup)
    : poller_(std::make_shared<DeliveryJobPoller>(kCodexBrowserJobKind, configPath, std::move(peer),
                                                  browserActuatorFinalizeWritebackBody, std::move(setup))) {}

CorvaneCodexBrowserActuator::~CorvaneCodexBrowserActuator() { poller_->stop(); }

void CorvaneCodexBrowserActuator::start(const std::string& profileID, const std::string& actorID) {
    Json lifecycle;
    try {
        lifecycle = activeRequesterLifecycle();
    } catch (...) {
        return;
    }
    const Json& profiles = memberOrNull(lifecycle, "approved_profiles");
    if (!profiles.is_array()) return;
    int passing = 0;
    for (const Json& profile : profiles) {
        if (startChecksPass(profile, poller_->peer(), profileID, actorID)) ++passing;
    }
    // Two profiles that both fit leave it unclear whose jobs these are: neither is served.
    if (passing != 1) return;
    poller_->startPolling();
}

}  // namespace corvane
