#pragma once

#include <functional>
#include <optional>
#include <string>

#include "actuator/exact_use/exact_use_execution.hpp"
#include "actuator/exact_use/package_verification.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// Internals of useExecute shared by its two branches.

// The checks an execution makes before its command or executor starts wait for nothing (no child,
// no browser, no person): they share one reading of the lifecycle record, and with it one custody
// verdict, one examination of the keychain's directory and one reading of the device key. The
// branch ends the reading (reset()) just before the child starts, so that whatever is checked
// after the child ran reads afresh.
using UsePreparationReading = std::optional<RequesterLifecycleRequestScope>;

// The run-bundle branch, after the common part verified the proof.
// `beforeCommandStarts` (may be empty) runs just before the command is let run.
ExactUseExecutionReply useExecuteRunBundle(const Json& payload, const std::string& jobID, const Json& proof,
                                           UsePreparationReading& preparation,
                                           const std::function<void()>& beforeCommandStarts = {});

// Opens a verified package (the grant is spent by then) and gives its value trimmed; the opened
// reply's copy of the value is wiped before this returns.
SecretText useOpenedSecret(const UseVerifiedPackage& verified);

// The text as a secret copy; the source is wiped.
SecretText useSecretCopy(std::string& text);

// Wipes the text member `key` of a JSON object in place (a copy of a secret inside a record).
void useWipeTextMember(Json& object, const char* key);

}  // namespace corvane
