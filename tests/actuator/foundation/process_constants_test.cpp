/*
 * Checks the values shared across the process: nonce length from the usual source and from the
 * fallback, a session epoch that survives a second initialisation, and the shape of the values
 * fixed at build time. The random source failure is switched on for the whole process, so the case
 * that sets it clears it before its later checks.
 */
#include <gtest/gtest.h>

#include <regex>

#include "actuator/foundation/process_constants.hpp"
#include "platform/crypto/random.hpp"

namespace corvane {
namespace {

bool isLowerHex(const std::string& text, std::size_t length) {
    return text.size() == length && std::regex_match(text, std::regex("[0-9a-f]*"));
}

TEST(ProcessConstants, NonceLengthsAndTheKernelFallback) {
    EXPECT_TRUE(isLowerHex(randomNonceHex(4), 8));
    EXPECT_TRUE(isLowerHex(randomNonceHex(), 32));
    crypto::setRandomSourceFailureForTesting(true);
    std::string first = randomNonceHex(4);
    std::string second = randomNonceHex(4);
    crypto::setRandomSourceFailureForTesting(false);
    // Length tells the sources apart: a count of 4 gives 8 digits normally, but the fallback gives
    // 32 whatever was asked.
    EXPECT_TRUE(isLowerHex(first, 32));
    EXPECT_NE(first, second);
}

TEST(ProcessConstants, SharedObjectsAreSetOnceWithTheSessionEpoch) {
    initializeRequesterProcessConstants();
    const std::string epoch = requesterHelperSessionEpoch();
    EXPECT_TRUE(isLowerHex(epoch, 32));
    initializeRequesterProcessConstants();
    EXPECT_EQ(requesterHelperSessionEpoch(), epoch);
    EXPECT_EQ(&requesterLifecycleLock(), &requesterLifecycleLock());
}

// The maker's values come from the build's command line: a release configured with a digest in
// another spelling would never match a measured component.
TEST(ProcessConstants, BuildValuesHaveTheirFormats) {
    EXPECT_EQ(corvaneRequesterTeamIdentifier.size(), 10u);
    for (auto digest : {requesterRuntimeExpectedNodeSHA256, requesterRuntimeExpectedBrowserExecutorSHA256,
                        requesterRuntimeExpectedControllerSHA256}) {
        EXPECT_TRUE(isLowerHex(std::string(digest), 64));
    }
}

}  // namespace
}  // namespace corvane
