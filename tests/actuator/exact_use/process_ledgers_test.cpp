/*
 * Checks that each process ledger accessor returns one lasting object and that the grant ledger
 * carries the process's session epoch and pending lifetime.
 */
#include <gtest/gtest.h>

#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/foundation/process_constants.hpp"

namespace corvane {
namespace {

TEST(ProcessLedgers, OneOfEachCarryingTheSessionEpoch) {
    initializeRequesterProcessConstants();
    initializeRequesterProcessLedgers();
    RequesterExactUseGrantLedger& grants = requesterExactUseGrantLedger();
    // A second initialization must keep the first ledger, or `grants` would no longer be the
    // current one.
    initializeRequesterProcessLedgers();
    EXPECT_EQ(&requesterExactUseGrantLedger(), &grants);
    EXPECT_EQ(grants.helperSessionEpoch(), requesterHelperSessionEpoch());
    EXPECT_EQ(grants.pendingLifetimeMillis(), setupLifecyclePendingMaxAgeMillis);
    EXPECT_EQ(&useWritebackAuthorizationLedger(), &useWritebackAuthorizationLedger());
}

}  // namespace
}  // namespace corvane
