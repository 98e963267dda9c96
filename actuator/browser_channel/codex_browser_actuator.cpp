#include "actuator/browser_channel/codex_browser_actuator.hpp"

#include "actuator/browser_channel/writeback_body.hpp"
#include "actuator/core_channel/approved_profiles.hpp"
#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

namespace {

bool startChecksPass(const Json& profile, const PeerIdentity& peer, const std::string& profileID,
                     const std::string& actorID) {
    return profile.is_object() && textField(profile, "status") == "active" &&
           textField(profile, "client_profile_id") == profileID && requesterActorId(profile) == actorID &&
           // The guard's naming first: observing the caller's process chain is the costly part, and
           // a profile of any other agent fails here on each of its requests.
           callerGuardNamesInAppAgent(profile) && callerGuardMatches(profile, peer);
}

}  // namespace

bool callerGuardNamesInAppAgent(const Json& profile) {
    const Json* guard = memberIfPresent(profile, "caller_guard");
    const Json* identity = guard != nullptr ? memberIfPresent(*guard, "stable_macos_signing_identity") : nullptr;
    return identity != nullptr && identity->is_object() &&
           textField(*identity, "identifier") == kInAppAgentSigningIdentifier &&
           textField(*identity, "team_identifier") == kInAppAgentTeamIdentifier;
}

CorvaneCodexBrowserActuator::CorvaneCodexBrowserActuator(const std::string& configPath, PeerIdentity peer)
    : DeliveryJobActuator(kCodexBrowserJobKind, configPath, std::move(peer), browserActuatorFinalizeWritebackBody) {}

void CorvaneCodexBrowserActuator::start(const std::string& profileID, const std::string& actorID) {
    // Every authorized request of the connection asks again: once polling, the checks were passed.
    if (polling()) return;
    const std::shared_ptr<const Json> lifecycle = deliveryJobStartLifecycle();
    if (!lifecycle) return;
    const Json& profiles = memberOrNull(*lifecycle, "approved_profiles");
    if (!profiles.is_array()) return;
    int passing = 0;
    for (const Json& profile : profiles) {
        if (startChecksPass(profile, poller().peer(), profileID, actorID)) ++passing;
    }
    // Two profiles that both fit leave it unclear whose jobs these are: neither is served.
    if (passing != 1) return;
    poller().startPolling();
}

}  // namespace corvane
