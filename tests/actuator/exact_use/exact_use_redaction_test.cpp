#include <gtest/gtest.h>

#include <string>

#include "actuator/exact_use/exact_use_redaction.hpp"

namespace corvane {
namespace {

TEST(UseRedact, ReplacesEverySecretFoundInTheOutputThenCutsAtGraphemeClusters) {
    EXPECT_EQ(useRedact("token=abc; again abc", {"abc"}), "token=[REDACTED]; again [REDACTED]");
    EXPECT_EQ(useRedact(std::string(20000, 'z'), {}), std::string(16384, 'z'));
    // Characters, not bytes: 16384 accented letters written as letter and combining accent.
    std::string accented;
    for (int i = 0; i < 16400; ++i) accented += "e\u0301";
    EXPECT_EQ(useRedact(accented, {}).size(), 16384u * 3);
    // A secret straddling the cut is replaced before the cut.
    EXPECT_EQ(useRedact(std::string(16380, 'y') + "SECRETVALUE", {"SECRETVALUE"}), std::string(16380, 'y') + "[RED");
}

TEST(UseRedact, ASecretInsideAroundOrAcrossAnotherIsNeverPartlyShown) {
    const struct {
        const char* text;
        std::vector<std::string> secrets;
        const char* expected;
    } cases[] = {
        {"abcdef", {"", "cd", "bcd"}, "a[REDACTED]ef"},
        {"url postgres://app:S3cret@db.internal/prod end",
         {"postgres://app:S3cret@db.internal/prod", "S3cret"},
         "url [REDACTED] end"},
        {"Summer2024! and 2024", {"2024", "Summer2024!"}, "[REDACTED] and [REDACTED]"},
        {"abcXYZdef", {"abcX", "Zdef", "XYZ"}, "[REDACTED]"},
        // Secrets spelled inside the mark are never looked for in a mark already written.
        {"E RED D] x", {"E", "RED", "D]"}, "[REDACTED] [REDACTED] [REDACTED] x"},
        {"PRE", {"E", "RED", "D]"}, "PR[REDACTED]"},
    };
    for (const auto& c : cases) EXPECT_EQ(useRedact(c.text, c.secrets), c.expected) << c.text;
}

TEST(UseRedact, AStreamCutInsideASecretLosesTheSecretsStartAtEverySplit) {
    const std::string secret = "tok-3xZ9";
    const std::string before = "out: ";
    for (std::size_t split = 1; split < secret.size(); ++split) {
        const std::string kept = before + secret.substr(0, split);
        EXPECT_EQ(useRedact(kept, {"other", secret}, text::TextEnd::cut), before + "[REDACTED]") << split;
        EXPECT_EQ(useRedact(kept, {secret}), kept) << "a whole stream has only what it shows";
    }
    // A cut inside a cluster of combining marks, the secret right after the cluster.
    std::string cluster = "a";
    for (int i = 0; i < 40; ++i) cluster += "\u0301";
    for (std::size_t split = 1; split < secret.size(); ++split) {
        EXPECT_EQ(useRedact(cluster + secret.substr(0, split), {secret}, text::TextEnd::cut), cluster + "[REDACTED]")
            << split;
    }
}

}  // namespace
}  // namespace corvane
