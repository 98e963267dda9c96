#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

// The owned-chain walks stop only at a directory root owns and the process cannot write, so a
// process running as root is refused by design; scripts/test runs the suite as corvane-test, and
// the skip names the command that runs this one test that way.
#define SKIP_WHEN_ROOT()                                                                                   \
    if (geteuid() == 0)                                                                                    \
    GTEST_SKIP() << "the owned-chain walk refuses root; run it as corvane-test with scripts/test '"     \
                 << ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() << "\\."  \
                 << ::testing::UnitTest::GetInstance()->current_test_info()->name() << "'"
