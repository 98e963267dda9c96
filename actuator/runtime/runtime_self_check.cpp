#include <unistd.h>

#include <memory>

#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/process_identity.hpp"
#include "actuator/foundation/refusals.hpp"
#include "actuator/runtime/runtime_measurement.hpp"
#include "actuator/runtime/runtime_pins.hpp"
#include "actuator/runtime/standardized_path.hpp"
#include "platform/paths/paths.hpp"

namespace corvane {

namespace {

std::string ownExecutablePath() { return standardizedFilePath(processPath(::getpid())); }

}  // namespace

RequesterMeasuredRuntime requesterMeasuredRunningBuild() {
    // The running build is the directory of this very executable; its carrier lies two levels up.
    const std::string actuatorPath = ownExecutablePath();
    const std::string buildDirectory = standardizedParentPath(actuatorPath);
    const std::string carrier = standardizedParentPath(standardizedParentPath(buildDirectory)) + "/" +
                                std::string(requesterRuntimeReceiptCarrierName);
    return requesterMeasuredRuntimeToolchain(buildDirectory, carrier,
                                             RequesterRuntimeMeasurementAuthority::selfIntegrity(actuatorPath));
}

RequesterMeasuredRuntime requesterMeasuredStagedBuild(const std::string& buildDirectory) {
    return requesterMeasuredRuntimeToolchain(
        buildDirectory, paths::joinPath(buildDirectory, std::string(requesterRuntimeReceiptCarrierName)),
        RequesterRuntimeMeasurementAuthority::stagedCandidate());
}

std::string requesterRunningBuildDirectory() { return standardizedParentPath(ownExecutablePath()); }

std::string requesterRuntimeBuildsDirectory() { return standardizedParentPath(requesterRunningBuildDirectory()); }

RequesterMeasuredRuntime requesterRuntimeMeasuredBrowserToolchain() {
    RequesterMeasuredRuntime measured = requesterMeasuredRunningBuild();

    // A record that cannot be read (or is not there) pins nothing here: custody is refused
    // elsewhere when it matters. Only looked at, so shared rather than copied.
    std::shared_ptr<const Json> lifecycle;
    try {
        lifecycle = loadSharedRequesterLifecycleRecord();
    } catch (...) {
        // Left empty: no pins to compare.
    }
    if (lifecycle && requesterLifecyclePinsRuntime(*lifecycle) && !requesterRuntimePinMatches(*lifecycle, measured)) {
        throw requesterLifecycleAuthenticationError();
    }
    return measured;
}

}  // namespace corvane
