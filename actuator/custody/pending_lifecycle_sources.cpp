#include "actuator/custody/pending_lifecycle_preparation.hpp"
#include "actuator/custody/setup_artifact.hpp"
#include "actuator/runtime/runtime_pins.hpp"

namespace corvane {

RequesterPendingSetupSources requesterPendingSetupSources() {
    return {[](const std::string& artifact, std::int32_t macAdminAncestorPID) {
                return verifyThisMachineSetupArtifact(artifact, macAdminAncestorPID);
            },
            [] { return requesterRuntimeMeasuredBrowserToolchain(); }};
}

Json preparePendingRequesterLifecycle(const std::string& authorizationArtifact, std::int32_t observedLifecycleClientPID,
                                      const Json& secretUnwrap) {
    return preparePendingRequesterLifecycle(authorizationArtifact, observedLifecycleClientPID, secretUnwrap,
                                            requesterPendingSetupSources());
}

}  // namespace corvane
