/*
 * Decides whether the process behind a path and pid is the controller that the measured runtime
 * names, and whether such a controller was started as a lifecycle client. The overloads taking no
 * measurement object build one and pass it on, and the boolean forms end in the two verdict
 * functions and drop the reason. The controller verdict goes from the file's signature to the
 * measurement and then to the identity of the running process. The lifecycle verdict runs all of
 * that first and then examines the process's arguments.
 */
#include "actuator/runtime/peer_trust.hpp"

#include <unistd.h>

#include <vector>

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/process_identity.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/signing_identity.hpp"
#include "actuator/runtime/browser_worker_admission.hpp"
#include "actuator/runtime/controller_trust.hpp"
#include "actuator/runtime/runtime_component_changed.hpp"
#include "actuator/runtime/runtime_components.hpp"
#include "actuator/runtime/runtime_pins.hpp"
#include "actuator/runtime/standardized_path.hpp"
#include "common/failure_stage.hpp"
#include "common/lifecycle_client_arguments.hpp"

namespace corvane {
namespace {

RequesterMeasuredRuntime systemMeasurement() { return requesterRuntimeMeasuredBrowserToolchain(); }

// The reason a peer's controller signature check failed. A peer that runs this build's own
// controller file, whose signature no longer holds for the bytes read now, is refused naming the
// file; other peers (a browser worker, anything else of the user) are simply not the controller.
std::string controllerSignatureRefusal(const std::string& resolved) {
    const std::string own = standardizedFilePath(processPath(::getpid()));
    // Both the file name and the directory must agree with this process's own location. A file of
    // the controller's name in another directory gets the general refusal, as does a differently
    // named file beside this program.
    if (lastPathComponent(resolved) != kRequesterRuntimeControllerName ||
        standardizedParentPath(resolved) != standardizedParentPath(own)) {
        return std::string(kPeerNotControllerRefusal);
    }
    return requesterRuntimeComponentChangedRefusal(kRequesterRuntimeControllerName);
}

}  // namespace

bool requesterControllerPeerIsTrusted(const std::string& path, std::int32_t pid) {
    return requesterControllerPeerIsTrusted(path, pid, systemMeasurement);
}

bool requesterControllerPeerIsTrusted(const std::string& path, std::int32_t pid,
                                      const std::function<RequesterMeasuredRuntime()>& measureRuntime) {
    // This object lives for one call. A caller that holds a measurement of its own uses the
    // overload taking it by reference.
    RequesterAdmissionMeasurement measurement(measureRuntime);
    return requesterControllerPeerIsTrusted(path, pid, measurement);
}

// Both verdict functions build their refusals here, so a refused peer comes with a reason.
RequesterPeerVerdict RequesterPeerVerdict::refused(std::string reason) {
    RequesterPeerVerdict verdict(false);
    verdict.refusal = std::move(reason);
    return verdict;
}

RequesterPeerVerdict requesterControllerPeerVerdict(const std::string& path, std::int32_t pid,
                                                    RequesterAdmissionMeasurement& measurement) {
    std::string resolved = resolvedFilePath(path);
    // A path that does not resolve leaves no file to check, so it is refused as not being the
    // controller before anything is measured.
    if (resolved.empty()) return RequesterPeerVerdict::refused(std::string(kPeerNotControllerRefusal));
    if (!requesterControllerCodeSignatureIsTrusted(resolved)) {
        return RequesterPeerVerdict::refused(controllerSignatureRefusal(resolved));
    }
    // A pointer, because a reference could not be declared here and bound inside the try block.
    // The block covers the measurement alone, and whatever it throws becomes a refusal instead of
    // reaching the caller.
    const RequesterMeasuredRuntime* taken = nullptr;
    try {
        taken = &measurement.measured();
    } catch (...) {
        return RequesterPeerVerdict::refused(requesterRuntimeMeasurementRefusal(std::current_exception()));
    }
    const RequesterMeasuredRuntime& measured = *taken;
    if (measured.runtimeDigest.empty()) return RequesterPeerVerdict::refused("runtime_digest_missing");
    // The signature check alone would accept a trusted controller at another location; this ties
    // the peer to the one path that was measured.
    if (measured.controllerPath != resolved) return RequesterPeerVerdict::refused("controller_path_not_pinned");
    // The checks so far concern the file. This one asks about the process, which may be running
    // something other than what the path holds now.
    std::optional<Json> running = runningSigningIdentity(pid);
    if (!running || !running->is_object()) return RequesterPeerVerdict::refused("controller_running_identity_unavailable");
    // The identifier and cdhash come from the measurement, the team from a constant. Another build
    // signed by the same team under the same identifier still differs in its cdhash, so all three
    // must agree.
    if (textField(*running, "identifier") != measured.controllerIdentifier ||
        textField(*running, "team_identifier") != corvaneRequesterTeamIdentifier ||
        textField(*running, "cdhash") != measured.controllerCdhash) {
        return RequesterPeerVerdict::refused("controller_running_identity_mismatch");
    }
    return RequesterPeerVerdict(true);
}

bool requesterControllerPeerIsTrusted(const std::string& path, std::int32_t pid,
                                      RequesterAdmissionMeasurement& measurement) {
    return requesterControllerPeerVerdict(path, pid, measurement).admitted;
}

bool requesterLifecycleClientPeerIsTrusted(const std::string& path, std::int32_t pid) {
    return requesterLifecycleClientPeerIsTrusted(path, pid, systemMeasurement);
}

bool requesterLifecycleClientPeerIsTrusted(const std::string& path, std::int32_t pid,
                                           const std::function<RequesterMeasuredRuntime()>& measureRuntime) {
    RequesterAdmissionMeasurement measurement(measureRuntime);
    return requesterLifecycleClientPeerIsTrusted(path, pid, measurement);
}

RequesterPeerVerdict requesterLifecycleClientPeerVerdict(const std::string& path, std::int32_t pid,
                                                         RequesterAdmissionMeasurement& measurement) {
    RequesterPeerVerdict controller = requesterControllerPeerVerdict(path, pid, measurement);
    // The controller's refusal is passed on as it stands, so the caller sees the first test that
    // failed, such as "controller_path_not_pinned".
    if (!controller.admitted) return controller;
    // The start time is read on both sides of the argument read, and that order must stay.
    // Readings of 1000 and 1000 tie the arguments to one process; 1000 and 2000 are refused.
    std::optional<std::int64_t> started = processStartEpochNanoseconds(pid);
    if (!started) return RequesterPeerVerdict::refused("lifecycle_client_start_time_unavailable");
    std::vector<std::string> arguments = processSnapshot(pid).arguments;
    std::optional<std::int64_t> startedAgain = processStartEpochNanoseconds(pid);
    // A pid reused while the arguments were read shows another start time.
    if (!startedAgain || *startedAgain != *started) return RequesterPeerVerdict::refused("lifecycle_client_start_time_unstable");
    // The program and exactly three arguments. This test must precede the lines below, which use
    // the first element and the range after it.
    if (arguments.size() != 4) return RequesterPeerVerdict::refused("lifecycle_client_arguments_mismatch");
    std::string program = resolvedFilePath(arguments[0]);
    // The first argument is text chosen by whoever started the process, so it is resolved and
    // compared with the peer's path. The empty test keeps two paths that both fail to resolve from
    // counting as equal. The other three arguments must parse as a lifecycle request; the
    // descriptor they give is not used here.
    if (program.empty() || program != resolvedFilePath(path) ||
        !lifecycleClientRequestDescriptor(std::vector<std::string>(arguments.begin() + 1, arguments.end()))) {
        return RequesterPeerVerdict::refused("lifecycle_client_arguments_mismatch");
    }
    return RequesterPeerVerdict(true);
}

bool requesterLifecycleClientPeerIsTrusted(const std::string& path, std::int32_t pid,
                                           RequesterAdmissionMeasurement& measurement) {
    return requesterLifecycleClientPeerVerdict(path, pid, measurement).admitted;
}

}  // namespace corvane
