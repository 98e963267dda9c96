#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "actuator/runtime/admission_measurement.hpp"
#include "actuator/runtime/runtime_measurement.hpp"

namespace corvane {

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
