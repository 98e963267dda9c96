#include "actuator/browser_channel/native_action_actuator.hpp"

#include "actuator/core_channel/approved_profiles.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

CorvaneNativeActionActuator::CorvaneNativeActionActuator(const std::string& configPath, Json peer,
                                                         DeliveryJobPollerSetup setup)
    : poller_(std::make_shared<DeliveryJobPoller>(kNativeActionJobKind, configPath, std::move(peer),
                                                  DeliveryJobWritebackBody{}, std::move(setup))) {}

CorvaneNativeActionActuator::~CorvaneNativeActionActuator() { poller_->stop(); }

void CorvaneNativeActionActuator::start(const std::string& profileID, const std::string& actorID) {
    Json lifecycle;
    try {
        lifecycle = activeRequesterLifecycle();
    } catch (...) {
        return;
    }
    if (!nativeApprovedRequesterProfile(poller_->peer(), profileID, actorID)) return;
    // A record without runtime pins never ran the measured runtime the jobs are bound to.
    if (textField(lifecycle, "requester_runtime_digest").empty()) return;
    poller_->startPolling();
}

}  // namespace corvane
