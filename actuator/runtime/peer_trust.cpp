#include "actuator/runtime/peer_trust.hpp"

#include <unistd.h>

#include <vector>

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/process_identity.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/signing_identity.hpp"
#include "actuator/runtime/browser_worker_admission.hpp"
#include "actuator/runtime/controller_trust.hpp"
#include "actuator/runtime/runtime_components.hpp"
#include "actuator/runtime/runtime_pins.hpp"
#include "actuator/runtime/standardized_path.hpp"
#include "common/failure_stage.hpp"
#include "common/lifecycle_client_arguments.hpp"

namespace corvane {
namespace {

RequesterMeasuredRuntime systemMeasurement() { return requesterRuntimeMeasuredBrowserToolchain(); }

// A peer that runs this build's own controller file, whose signature no longer holds for the bytes
// read now: the refusal's diagnostic line names the file. Other peers (a browser worker, anything
// else of the user) fail the controller check every time and are not named.
void noteChangedController(const std::string& resolved) {
    const std::string own = standardizedFilePath(processPath(::getpid()));
    if (lastPathComponent(resolved) != kRequesterRuntimeControllerName ||
        standardizedParentPath(resolved) != standardizedParentPath(own)) {
        return;
    }
    corvaneDiagnostic(CorvaneFailureStage::browserNotAdmitted,
                      "runtime_component_changed file=" + std::string(kRequesterRuntimeControllerName));
}

}  // namespace

bool requesterControllerPeerIsTrusted(const std::string& path, std::int32_t pid) {
    return requesterControllerPeerIsTrusted(path, pid, systemMeasurement);
}

bool requesterControllerPeerIsTrusted(const std::string& path, std::int32_t pid,
                                      const std::function<RequesterMeasuredRuntime()>& measureRuntime) {
    RequesterAdmissionMeasurement measurement(measureRuntime);
    return requesterControllerPeerIsTrusted(path, pid, measurement);
}

bool requesterControllerPeerIsTrusted(const std::string& path, std::int32_t pid,
                                      RequesterAdmissionMeasurement& measurement) {
    std::string resolved = resolvedFilePath(path);
    if (resolved.empty()) return false;
    if (!requesterControllerCodeSignatureIsTrusted(resolved)) {
        noteChangedController(resolved);
        return false;
    }
    const RequesterMeasuredRuntime* taken = nullptr;
    try {
        taken = &measurement.measured();
    } catch (...) {
        return false;
    }
    const RequesterMeasuredRuntime& measured = *taken;
    if (measured.controllerPath != resolved) return false;
    std::optional<Json> running = runningSigningIdentity(pid);
    if (!running || !running->is_object()) return false;
    return textField(*running, "identifier") == measured.controllerIdentifier &&
           textField(*running, "team_identifier") == corvaneRequesterTeamIdentifier &&
           textField(*running, "cdhash") == measured.controllerCdhash && !measured.runtimeDigest.empty();
}

bool requesterLifecycleClientPeerIsTrusted(const std::string& path, std::int32_t pid) {
    return requesterLifecycleClientPeerIsTrusted(path, pid, systemMeasurement);
}

bool requesterLifecycleClientPeerIsTrusted(const std::string& path, std::int32_t pid,
                                           const std::function<RequesterMeasuredRuntime()>& measureRuntime) {
    RequesterAdmissionMeasurement measurement(measureRuntime);
    return requesterLifecycleClientPeerIsTrusted(path, pid, measurement);
}

bool requesterLifecycleClientPeerIsTrusted(const std::string& path, std::int32_t pid,
                                           RequesterAdmissionMeasurement& measurement) {
    if (!requesterControllerPeerIsTrusted(path, pid, measurement)) return false;
    std::optional<std::int64_t> started = processStartEpochNanoseconds(pid);
    if (!started) return false;
    std::vector<std::string> arguments = processSnapshot(pid).arguments;
    std::optional<std::int64_t> startedAgain = processStartEpochNanoseconds(pid);
    // A pid reused while the arguments were read shows another start time.
    if (!startedAgain || *startedAgain != *started) return false;
    if (arguments.size() != 4) return false;
    std::string program = resolvedFilePath(arguments[0]);
    if (program.empty() || program != resolvedFilePath(path)) return false;
    return lifecycleClientRequestDescriptor(std::vector<std::string>(arguments.begin() + 1, arguments.end()))
        .has_value();
}

}  // namespace corvane
