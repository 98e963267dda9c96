#include "actuator/service/listener_delegate.hpp"

#include <algorithm>

#include "actuator/foundation/record_utilities.hpp"
#include "common/failure_stage.hpp"

namespace corvane {

void RetainedObjects::retain(std::shared_ptr<void> object) {
    std::lock_guard<std::mutex> guard(lock_);
    objects_.push_back(std::move(object));
}

void RetainedObjects::release(const std::shared_ptr<void>& object) {
    std::lock_guard<std::mutex> guard(lock_);
    objects_.erase(std::remove(objects_.begin(), objects_.end(), object), objects_.end());
}

std::size_t RetainedObjects::count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return objects_.size();
}

CorvaneRequesterActuatorListenerDelegate::CorvaneRequesterActuatorListenerDelegate(const std::string& configPath)
    : configPath_(normalizedConfigPath(configPath)) {}

bool CorvaneRequesterActuatorListenerDelegate::shouldAcceptNewConnection(xpc::ServerConnection&) {
    // No peer can be recognised yet as a lifecycle client, a trusted controller or an admitted
    // browser worker, so every peer is refused.
    corvaneDiagnostic(CorvaneFailureStage::browserNotAdmitted, "peer_connection_refused");
    return false;
}

}  // namespace corvane
