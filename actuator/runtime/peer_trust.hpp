#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "actuator/runtime/admission_measurement.hpp"
#include "actuator/runtime/runtime_measurement.hpp"

namespace corvane {

// The controller check's refusal of a program without the controller's signature: the listener
// tells it apart from a controller refused for something it found wrong.
inline constexpr std::string_view kPeerNotControllerRefusal = "peer_not_controller";

// What one check of a peer found: the peer is of that kind, or the reason it is not, a snake_case
// code the listener logs when the peer is of no kind. A check that gives a bare answer (the tests'
// stand-ins) converts to a verdict without a reason.
struct RequesterPeerVerdict {
    RequesterPeerVerdict(bool admittedWithoutReason = false) : admitted(admittedWithoutReason) {}  // NOLINT: a bare answer
    static RequesterPeerVerdict refused(std::string reason);

    bool admitted = false;
    std::string refusal;
};

// The controller and lifecycle-client checks below, with the reason of a refusal: "peer_not_controller"
// for a program without the controller's signature, the measurement's reason, or what of the
// running controller differs from the measured one.
RequesterPeerVerdict requesterControllerPeerVerdict(const std::string& path, std::int32_t pid,
                                                    RequesterAdmissionMeasurement& measurement);
RequesterPeerVerdict requesterLifecycleClientPeerVerdict(const std::string& path, std::int32_t pid,
                                                         RequesterAdmissionMeasurement& measurement);

// Whether the process at `path` with `pid` is the system's own controller of the running build:
// the file's signature is the controller's, the measured runtime pins that very path, and the
// running process carries the measured identifier and cdhash under the maker's team. Never
// throws, never logs. `measureRuntime` defaults to the start-up self-check's measurement.
bool requesterControllerPeerIsTrusted(const std::string& path, std::int32_t pid);
bool requesterControllerPeerIsTrusted(const std::string& path, std::int32_t pid,
                                      const std::function<RequesterMeasuredRuntime()>& measureRuntime);
// The same check reading the measurement of the admission it runs in.
bool requesterControllerPeerIsTrusted(const std::string& path, std::int32_t pid,
                                      RequesterAdmissionMeasurement& measurement);

// Whether that process is the controller started as the enrollment lifecycle client: a trusted
// controller whose argument vector, read between two equal start-time readings, is exactly its
// own path, "--requester-lifecycle-client", "--request-fd" and a descriptor above 2.
bool requesterLifecycleClientPeerIsTrusted(const std::string& path, std::int32_t pid);
bool requesterLifecycleClientPeerIsTrusted(const std::string& path, std::int32_t pid,
                                           const std::function<RequesterMeasuredRuntime()>& measureRuntime);
bool requesterLifecycleClientPeerIsTrusted(const std::string& path, std::int32_t pid,
                                           RequesterAdmissionMeasurement& measurement);

}  // namespace corvane
