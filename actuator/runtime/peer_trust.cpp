#include "actuator/runtime/peer_trust.hpp"

#include <vector>

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/process_identity.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/signing_identity.hpp"
#include "actuator/runtime/browser_worker_admission.hpp"
#include "actuator/runtime/controller_trust.hpp"
#include "actuator/runtime/runtime_pins.hpp"
#include "common/lifecycle_client_arguments.hpp"

namespace corvane {
namespace {

RequesterMeasuredRuntime systemMeasurement() { return requesterRuntimeMeasuredBrowserToolchain(); }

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
    if (resolved.empty() || !requesterControllerCodeSignatureIsTrusted(resolved)) return false;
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
