#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/json/json.hpp"

namespace corvane {

// The one line every maintenance mode prints: sorted keys, "/" escaped, then a newline, in a
// single write. An object that cannot be encoded prints the fixed encoding-failure object.
void writeMaintenanceResponse(const Json& object);
// The exact bytes writeMaintenanceResponse writes.
std::string maintenanceResponseText(const Json& object);

// The line on standard error of a reset that cannot ask the device owner, before the reason.
inline constexpr const char* kDeviceOwnerUnaskableNotice =
    "requester actuator: the maintenance reset cannot ask the device owner here: ";

inline constexpr const char* kMaintenanceEncodingFailureText =
    R"({"authorized":false,"error":"response_encoding_failed","retryable":false})";

// Printed objects of the maintenance modes, built from the results of their operations.
Json resetSuccessObject(const std::map<std::string, std::string>& cleanupResults,
                        const std::optional<std::string>& error);
// `retryable` false only where running the reset again cannot help (the device owner cannot be
// asked on this system).
Json resetFailureObject(const std::string& reasonCode, bool retryable = true);
Json absenceProofObject(bool confirmed);
Json absenceUnconfirmedObject();
Json rebindOutcomeObject(const std::string& outcome);
Json rebindRefusalObject(const std::string& reasonCode);
Json pinStatusObject(const std::string& state);

}  // namespace corvane
