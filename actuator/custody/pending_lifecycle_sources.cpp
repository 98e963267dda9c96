/*
 * Supplies the production sources for pending setup and the three-argument entry that passes them
 * on, so the four-argument preparation can run with another artifact check or runtime measurement.
 */
#include "actuator/custody/pending_lifecycle_preparation.hpp"
#include "actuator/custody/setup_artifact.hpp"
#include "actuator/runtime/runtime_pins.hpp"

namespace corvane {

RequesterPendingSetupSources requesterPendingSetupSources() {
    return {[](const std::string& artifact, const process::ProcessPin& lifecycleClient) {
                // Passing the pin, not a bare pid, selects the overload that builds the system
                // probe from it.
                return verifyThisMachineSetupArtifact(artifact, lifecycleClient);
            },
            [] { return requesterRuntimeMeasuredBrowserToolchain(); }};
}

Json preparePendingRequesterLifecycle(const std::string& authorizationArtifact,
                                      const process::ProcessPin& observedLifecycleClient, const Json& secretUnwrap) {
    return preparePendingRequesterLifecycle(authorizationArtifact, observedLifecycleClient, secretUnwrap,
                                            requesterPendingSetupSources());
}

}  // namespace corvane
