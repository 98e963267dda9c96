#pragma once

#include <string>

#include "platform/json/json.hpp"

namespace corvane {

// Re-verifies the stored pending record (expired records admitted for recovery) and checks the
// enrollment authorization against it. Returns the record with the certificate's vault pinned;
// stores nothing.
Json verifyPendingSetupAuthorization(const Json& authorization);

// Verifies the authorization and stores the active record for the seeded machine id. An empty
// seeded machine id is refused with the generic error and no log line.
void promotePendingRequesterLifecycle(const Json& authorization, const std::string& seededMachineID);

// Builds the active record from the verified pending record and stores it under the lifecycle
// locks; the store's errors pass through.
void storeActiveRequesterLifecycle(const Json& pending, const Json& authorization, const std::string& seededMachineID);

}  // namespace corvane
