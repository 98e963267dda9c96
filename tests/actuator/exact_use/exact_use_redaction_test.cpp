#include <gtest/gtest.h>

#include "actuator/exact_use/exact_use_redaction.hpp"

namespace corvane {
namespace {

TEST(UseRedact, ReplacesEachSecretThenCutsAtGraphemeClusters) {
    EXPECT_EQ(useRedact("token=abc; again abc", {"abc"}), "token=[REDACTED]; again [REDACTED]");
    // An empty secret redacts nothing; secrets apply in list order.
    EXPECT_EQ(useRedact("abcdef", {"", "cd", "bcd"}), "ab[REDACTED]ef");
    EXPECT_EQ(useRedact(std::string(20000, 'z'), {}), std::string(16384, 'z'));
    // Characters, not bytes: 16384 accented letters written as letter and combining accent.
    std::string accented;
    for (int i = 0; i < 16400; ++i) accented += "e\u0301";
    EXPECT_EQ(useRedact(accented, {}).size(), 16384u * 3);
    // A secret straddling the cut is replaced before the cut.
    EXPECT_EQ(useRedact(std::string(16380, 'y') + "SECRETVALUE", {"SECRETVALUE"}), std::string(16380, 'y') + "[RED");
}

}  // namespace
}  // namespace corvane
