#pragma once

#include <string>

#include "actuator/exact_use/exact_use_execution.hpp"
#include "actuator/exact_use/package_verification.hpp"
#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// Internals of useExecute shared by its two branches.

// The run-bundle branch, after the common part verified the proof against `state`, the
// execution's one reading of the exact-use state.
ExactUseExecutionReply useExecuteRunBundle(const Json& payload, const std::string& jobID, const Json& proof,
                                           const std::optional<Json>& state);

// Opens a verified package (the grant is spent by then) and gives its value trimmed; the opened
// reply's copy of the value is wiped before this returns.
SecretText useOpenedSecret(const UseVerifiedPackage& verified);

// The text as a secret copy; the source is wiped.
SecretText useSecretCopy(std::string& text);

// Wipes the text member `key` of a JSON object in place (a copy of a secret inside a record).
void useWipeTextMember(Json& object, const char* key);

}  // namespace corvane
