#pragma once

#include <string>

#include "platform/json/json.hpp"
#include "tests/support/development_core.hpp"
#include "tests/support/exact_use_custody_kit.hpp"

namespace corvane::testing {

// Makes the enrolled machine of `record` hold the development core's vault: the exact-use state of
// `custody`, naming the core's vault signer and the record's machine key, is saved, and the core
// enrolls the machine again with the custody's unwrap key, to which it wraps its vault key. What
// the core delivers for a secret action can then be opened here.
void holdDevelopmentVaultCustody(DevelopmentCore& core, const ExactUseCustodyKit& custody, const Json& record,
                                 const std::string& seededMachineID, const std::string& tenantID);

}  // namespace corvane::testing
