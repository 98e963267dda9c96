#pragma once

#include "actuator/exact_use/ledgers.hpp"

namespace corvane {

// The two ledgers every connection of the actuator shares, one of each per process. The program
// creates them at start, after the process constants (the grant ledger carries the helper session
// epoch); a ledger reached earlier is created then, so each still exists exactly once. Any thread
// may call these; each ledger guards its own state with its own lock.
void initializeRequesterProcessLedgers();

UseWritebackAuthorizationLedger& useWritebackAuthorizationLedger();
RequesterExactUseGrantLedger& requesterExactUseGrantLedger();

}  // namespace corvane
