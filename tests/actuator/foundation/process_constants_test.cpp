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

TEST(ProcessConstants, TablesHoldTheirValues) {
    EXPECT_EQ(corvaneExactUseDestinationKeys.front(), "command");
    EXPECT_EQ(corvaneExactUseDestinationKeys.back(), "clear_selector");
    EXPECT_EQ(requesterBrowserDestinationBindingFields, useBrowserDestinationBindingFields);
    EXPECT_TRUE(setContains(requesterBrowserActionStages, "deadline_exceeded"));
    EXPECT_FALSE(setContains(requesterBrowserActionStages, "delivered "));
    EXPECT_TRUE(setContains(requesterChromeIdentifiers, "com.google.Chrome.forTesting"));
    EXPECT_EQ(corvaneRequesterTeamIdentifier.size(), 10u);
    for (auto digest : {requesterRuntimeExpectedNodeSHA256, requesterRuntimeExpectedBrowserExecutorSHA256,
                        requesterRuntimeExpectedControllerSHA256}) {
        EXPECT_TRUE(isLowerHex(std::string(digest), 64));
    }
}

}  // namespace
}  // namespace corvane
