#include "actuator/program/actuator_entry.hpp"

#include <unistd.h>

#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/runtime_succession.hpp"
#include "actuator/service/actuator_service.hpp"
#include "actuator/service/maintenance_output.hpp"
#include "actuator/service/reset_failure.hpp"
#include "platform/text/terminal_text.hpp"

namespace corvane {

namespace {

// The reset prints its own objects: a success object that cannot be encoded becomes the failure
// object with the internal reason, and that one is printed through the shared writer. A reset that
// cannot ask the device owner here says why on standard error, and that a retry will not help.
int eraseCustodyMode(const RequesterActuatorModes& modes) {
    std::string reason;
    bool retryable = true;
    try {
        RequesterSecureEnclaveCleanupOutcome outcome = modes.eraseCustody();
        Json object = resetSuccessObject(outcome.cleanupResults, outcome.error);
        std::string text;
        try {
            text = sortedKeysJSONText(object) + "\n";
        } catch (const CorvaneError&) {
            writeMaintenanceResponse(resetFailureObject("requester_reset_internal_failure"));
            return 2;
        }
        writeFully(STDOUT_FILENO, text);
        return outcome.error ? 2 : 0;
    } catch (const std::exception& error) {
        std::optional<RequesterResetFailure> failure = requesterResetFailure(error);
        reason = failure ? std::string(reasonCode(*failure)) : "requester_reset_internal_failure";
        if (std::optional<std::string> unaskable = deviceOwnerUnaskableReason(error)) {
            writeFully(STDERR_FILENO, kDeviceOwnerUnaskableNotice + text::terminalSafeText(*unaskable) + "\n");
            retryable = false;
        }
    } catch (...) {
        reason = "requester_reset_internal_failure";
    }
    writeMaintenanceResponse(resetFailureObject(reason, retryable));
    return 2;
}

int rebindMode(const RequesterActuatorModes& modes, const std::string& candidate) {
    std::string code;
    try {
        writeMaintenanceResponse(rebindOutcomeObject(modes.rebindRuntime(candidate)));
        return 0;
    } catch (const std::exception& error) {
        std::optional<RequesterRuntimeRebindRefusal> refusal = runtimeRebindRefusal(error);
        code = refusal ? std::string(rawValue(*refusal)) : "runtime_rebind_unavailable";
    } catch (...) {
        code = "runtime_rebind_unavailable";
    }
    writeMaintenanceResponse(rebindRefusalObject(code));
    return 2;
}

struct ActuatorModeUsage {
    std::string_view option;
    std::string_view argument;  // empty: the option stands alone
};

constexpr ActuatorModeUsage kActuatorModeUsages[] = {
    {requesterActuatorXPCMode, "CONFIGURATION-PATH"},
    {"--requester-maintenance-reset", ""},
    {"--requester-runtime-rebind", "CANDIDATE-BUILD-DIRECTORY"},
    {"--requester-runtime-pin-status", ""},
    {"--requester-maintenance-absence-proof", ""},
};

// The refusal of an argument vector that addresses no mode: the fixed line first (scripts match
// it), then what was wrong with this one and the modes there are, so a misspelled option is seen
// as one. The option given is the caller's text, written out safe for a terminal.
std::string refusalOf(const std::vector<std::string>& arguments) {
    std::string text = kActuatorRefusalLine;
    const ActuatorModeUsage* known = nullptr;
    if (!arguments.empty()) {
        for (const ActuatorModeUsage& usage : kActuatorModeUsages) {
            if (arguments[0] == usage.option) known = &usage;
        }
    }
    if (arguments.empty()) {
        text += "no option was given";
    } else if (known == nullptr) {
        text += "unknown option \"" + text::terminalSafeText(arguments[0]) + "\"";
    } else if (known->argument.empty()) {
        text += std::string(known->option) + " takes no argument";
    } else {
        text += std::string(known->option) + " takes one argument, " + std::string(known->argument);
    }
    text += "; the options, each alone:\n";
    for (const ActuatorModeUsage& usage : kActuatorModeUsages) {
        text += "  " + std::string(usage.option);
        if (!usage.argument.empty()) text += " " + std::string(usage.argument);
        text += "\n";
    }
    return text;
}

int absenceProofMode(const RequesterActuatorModes& modes) {
    RequesterSecureEnclaveCleanupOutcome outcome;
    try {
        outcome = modes.confirmAbsence();
    } catch (...) {
        writeMaintenanceResponse(absenceUnconfirmedObject());
        return 2;
    }
    writeMaintenanceResponse(absenceProofObject(!outcome.error.has_value()));
    return outcome.error ? 2 : 0;
}

}  // namespace

int requesterActuatorMain(const std::vector<std::string>& arguments, const RequesterActuatorModes& modes) {
    // Before any work that might need the stack, in every mode: one that would die of it says why.
    if (const std::optional<int> refused = refusedForItsStack()) return *refused;
    initializeRequesterProcessConstants();
    initializeRequesterProcessLedgers();
    // The switch must come first and the count must be exact: a known switch with one argument
    // too many or too few is as unknown as any other text.
    const std::size_t count = arguments.size();
    const std::string first = count > 0 ? arguments[0] : "";
    if (count == 2 && first == requesterActuatorXPCMode) return modes.runService(arguments[1]);
    if (count == 1 && first == "--requester-maintenance-reset") return eraseCustodyMode(modes);
    if (count == 2 && first == "--requester-runtime-rebind") return rebindMode(modes, arguments[1]);
    if (count == 1 && first == "--requester-runtime-pin-status") {
        writeMaintenanceResponse(modes.runtimePinStatus());
        return 0;
    }
    if (count == 1 && first == "--requester-maintenance-absence-proof") return absenceProofMode(modes);
    writeFully(STDERR_FILENO, refusalOf(arguments));
    return 2;
}

int requesterActuatorMain(const std::vector<std::string>& arguments) {
    return requesterActuatorMain(arguments, requesterActuatorDefaultModes());
}

}  // namespace corvane
