#pragma once

#include <string>

#include "platform/json/json.hpp"

namespace corvane {

// Moves the runtime pin of the active lifecycle record from the running build to the verified
// successor staged beside it. Returns "rebound", "already_current" or "not_enrolled"; throws a
// rebind refusal (runtime_succession.hpp) or, for an unexpected failure, any other error.
std::string requesterRebindRuntimeSuccession(const std::string& candidateBuildDirectoryPath);

// "custody_unavailable", "not_enrolled", "setup_pending", "active", "staged" or "unavailable";
// never fails.
std::string requesterRuntimePinState();

// The pin-status object: {authorized true, state} with the state above, except while a setup that
// has not finished holds the machine: then "setup_pending" (within its invitation's window) or
// "setup_interrupted" (activated, never finalized) with `until`, the UTC time its invitation
// expires: the last moment it can be finished, after which the next start of the service or the
// next enrollment rolls it back. Never fails.
Json requesterRuntimePinStatus();

}  // namespace corvane
