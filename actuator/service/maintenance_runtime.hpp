#pragma once

#include <string>

namespace corvane {

// Moves the runtime pin of the active lifecycle record from the running build to the verified
// successor staged beside it. Returns "rebound", "already_current" or "not_enrolled"; throws a
// rebind refusal (runtime_succession.hpp) or, for an unexpected failure, any other error.
std::string requesterRebindRuntimeSuccession(const std::string& candidateBuildDirectoryPath);

// "custody_unavailable", "not_enrolled", "setup_pending", "active", "staged" or "unavailable";
// never fails.
std::string requesterRuntimePinState();

}  // namespace corvane
