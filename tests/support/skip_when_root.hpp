#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

// The owned-chain walks stop only at a directory root owns and the process cannot write, so a
// process running as root is refused by design; scripts/test runs the suite as corvane-test.
#define SKIP_WHEN_ROOT() \
    if (geteuid() == 0) GTEST_SKIP() << "the owned-chain walk refuses root; scripts/test runs this as corvane-test"
