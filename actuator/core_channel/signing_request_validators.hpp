#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace corvane {

// Validators of a request to sign one of the two texts the machine identity key signs for the
// core: the machine-session message of the session exchange and the local channel registration of
// a requester-app connect. Each answers {"authorized": true, "message": the text to sign} only
// when the request is exactly what the actuator itself would produce for this machine, else
// {"authorized": false, "error": the first failed check's message}. They sign nothing, keep no
// state, take no lock, log nothing and never throw. The machine metadata (`seeded_machine_id`,
// and `key_fingerprint` for the enrollment) is read afresh from `configPath` on every call.

// The object's keys outside `allowedKeys`, in ascending order; missing allowed keys are not
// reported. Empty for anything that is not an object.
std::vector<std::string> unexpectedFieldNames(const Json& object, const std::set<std::string>& allowedKeys);

// Whether a caller actually supplied a value: false for absent and null, a text that trims to
// nothing and an empty object; true for anything else (numbers, booleans, every list).
bool hasCallerSuppliedSelectorValue(const Json* value);

// A request to sign the session message for "POST /v1/machine-seed/session-exchange".
Json validateMachineSessionRefreshRequest(const Json& request, const Json& coreRequest, const std::string& configPath);

// A request to sign a local channel registration for "POST /v1/machine-seed/requester-apps/connect".
Json validateMachineEnrollmentSignRequest(const Json& request, const Json& coreRequest, const std::string& configPath);

}  // namespace corvane
