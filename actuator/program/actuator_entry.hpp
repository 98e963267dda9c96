#pragma once

#include <functional>
#include <string>
#include <vector>

#include "actuator/foundation/keychain_items.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The first line of the refusal of an argument vector that addresses no mode; the lines after it
// name what was wrong and list the modes.
inline constexpr const char* kActuatorRefusalLine =
    "requester actuator requires an explicitly addressed runtime interface\n";

// The five things the actuator can be started to do. The entry decides which one runs and turns
// its result into the printed object and the exit status.
struct RequesterActuatorModes {
    // Runs the service until the process ends; returns the exit status.
    std::function<int(const std::string& configPath)> runService;
    // Throws a reset failure (reset_failure.hpp) or any other error.
    std::function<RequesterSecureEnclaveCleanupOutcome()> eraseCustody;
    // Returns the outcome's text; throws a rebind refusal or any other error.
    std::function<std::string(const std::string& candidateBuildDirectoryPath)> rebindRuntime;
    // The pin-status object; never fails.
    std::function<Json()> runtimePinStatus;
    std::function<RequesterSecureEnclaveCleanupOutcome()> confirmAbsence;
};

// The modes of the real program.
RequesterActuatorModes requesterActuatorDefaultModes();

// The actuator's whole run for the argument vector after the program path; returns the exit
// status. The process-wide constants and ledgers are set first, in every mode.
int requesterActuatorMain(const std::vector<std::string>& arguments, const RequesterActuatorModes& modes);
int requesterActuatorMain(const std::vector<std::string>& arguments);

}  // namespace corvane
