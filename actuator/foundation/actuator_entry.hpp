#pragma once

#include <string>
#include <vector>

namespace corvane {

inline constexpr const char* kActuatorRefusalLine =
    "requester actuator requires an explicitly addressed runtime interface\n";

// The actuator's whole run for the argument vector after the program path; returns the exit
// status.
int requesterActuatorMain(const std::vector<std::string>& arguments);

}  // namespace corvane
