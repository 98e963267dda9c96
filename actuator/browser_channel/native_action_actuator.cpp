#include "actuator/browser_channel/native_action_actuator.hpp"

#include "actuator/core_channel/approved_profiles.hpp"
#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

CorvaneNativeActionActuator::CorvaneNativeActionActuator(const std::string& configPath, PeerIdentity peer)
    : DeliveryJobActuator(kNativeActionJobKind, configPath, std::move(peer), DeliveryJobWritebackBody{}) {}

void CorvaneNativeActionActuator::start(const std::string& profileID, const std::string& actorID) {
    // Every authorized request of the connection asks again: once polling, the checks were passed.
    if (polling()) return;
    const std::shared_ptr<const Json> lifecycle = deliveryJobStartLifecycle();
    if (!lifecycle) return;
    if (!nativeApprovedRequesterProfile(poller().peer(), profileID, actorID)) return;
    // A record without runtime pins never ran the measured runtime the jobs are bound to.
    if (textField(*lifecycle, "requester_runtime_digest").empty()) return;
    poller().startPolling();
}

}  // namespace corvane
