#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Which kind of promise a refusal broke. Raw values are logged and sent as `reason_code`.
enum class CorvaneFailureStage {
    browserNotAdmitted,
    machineSetupNotAuthorized,
    secretUseNotAuthorized,
    browserActionNotDelivered,
    internalError,
    // Logged only, never sent: a build of the programs could not be measured against its receipt
    // (the reading of one of its files refused), whatever asked for the measurement.
    runtimeNotVerified,
    // Logged only, never sent: a command job (a run bundle) did not run, or did not run to its end.
    commandNotDelivered,
    // Logged only, never sent: the core's answer to an agent's request did not reach the agent
    // (nothing refused it); the check says whether the core may have taken the request.
    coreAnswerNotDelivered,
};

std::string_view rawValue(CorvaneFailureStage stage);
std::optional<CorvaneFailureStage> failureStageFromRawValue(std::string_view raw);

inline constexpr const char* kDiagnosticSubsystem = "app.corvane.requester";
inline constexpr const char* kDiagnosticCategory = "failure-stage";

// One error-level line "stage=<raw> check=<check>". Never fails and never tells the caller
// whether anything was written.
void corvaneDiagnostic(CorvaneFailureStage stage, std::string_view check);

// The line of a refusal whose check alone does not say why: "stage=<raw> check=<check>
// reason=<reason>", the reason a snake_case code, optionally followed by facts of its own
// ("key=value", space-separated) that name what the check found. Every refused peer, every
// refused agent request and every agent request whose answer was lost is logged with this one form.
void corvaneRefusalDiagnostic(CorvaneFailureStage stage, std::string_view check, std::string_view reason);

}  // namespace corvane
