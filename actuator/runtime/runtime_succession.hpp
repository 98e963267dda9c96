#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "actuator/runtime/runtime_measurement.hpp"
#include "platform/corvane_error.hpp"

namespace corvane {

// What a rebind that was not refused did.
enum class RequesterRuntimeRebindOutcome { rebound, alreadyCurrent, notEnrolled };

// Why a rebind was refused; the raw value is the printed reason code.
enum class RequesterRuntimeRebindRefusal {
    incumbentNotPinned,
    setupInProgress,
    candidatePathRefused,
    candidateUnverified,
    channelDowngradeRefused,
    releaseRollbackRefused,
    recordConflict,
    recordWriteFailed,
};

std::string_view rawValue(RequesterRuntimeRebindOutcome outcome);
std::string_view rawValue(RequesterRuntimeRebindRefusal refusal);
// Exactly the listed raw values give a case; anything else (another letter case too) gives none.
std::optional<RequesterRuntimeRebindOutcome> rebindOutcomeFromRawValue(std::string_view raw);
std::optional<RequesterRuntimeRebindRefusal> rebindRefusalFromRawValue(std::string_view raw);

// A refusal travels as the one error type: domain "CorvaneRequesterRuntimeRebind", the case's
// position as code and its raw value as description.
inline constexpr const char* kRuntimeRebindErrorDomain = "CorvaneRequesterRuntimeRebind";
CorvaneError runtimeRebindError(RequesterRuntimeRebindRefusal refusal);
// The refusal an error carries, or none for any other error.
std::optional<RequesterRuntimeRebindRefusal> runtimeRebindRefusal(const std::exception& error);

// The successor build directory named on the command line, as a standardized path: a directory of
// the current user, reached without symbolic links, beside the running build. Throws only
// candidatePathRefused.
std::string requesterResolvedSuccessorBuildDirectory(const std::string& candidate);
// The same rule against a given path of the running executable.
std::string requesterResolvedSuccessorBuildDirectory(const std::string& candidate, const std::string& ownExecutablePath);

// Development may follow development or release; release only a release with a larger
// release_sequence. Throws candidateUnverified, channelDowngradeRefused or releaseRollbackRefused.
void requesterVerifyRuntimeSuccessionPolicy(const RequesterMeasuredRuntime& incumbent,
                                            const RequesterMeasuredRuntime& candidate);

}  // namespace corvane
