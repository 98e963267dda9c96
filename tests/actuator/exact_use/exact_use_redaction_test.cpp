#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Output that is canonically a secret followed by further combining marks holds the secret: the
// same output with the secret spelled as stored is redacted, so every spelling of it is. The marks
// go with the letter they sit on.
TEST(UseRedact, ASecretFollowedByACombiningMarkIsRedactedInEverySpelling) {
    const struct {
        const char* output;
        std::vector<std::string> secrets;
        const char* expected;
    } cases[] = {
        {"e\u0301\u0301", {"\u00e9"}, "[REDACTED]"},
        {"\u00e9\u0301", {"\u00e9"}, "[REDACTED]"},
        {"pa\u0308sswort\u0323", {"p\u00e4sswort"}, "[REDACTED]"},
        {"p\u00e4sswort\u0323!", {"p\u00e4sswort"}, "[REDACTED]!"},
        // Nested: the shorter secret alone would leave the longer one's start.
        {"Cafe\u03012024\u0301", {"Caf\u00e92024", "2024"}, "[REDACTED]"},
        {"x Caf\u00e92024\u0323 y", {"Caf\u00e92024", "2024"}, "x [REDACTED] y"},
        // A mark of a lower class written before the secret's own: canonically it comes after.
        {"e\u0323\u0301 ", {"\u00e9"}, "[REDACTED] "},
        // A secret ending in marks, the output carrying more of their classes.
        {"e\u0323\u0301\u0323\u0301", {"e\u0323\u0323\u0301"}, "[REDACTED]"},
        // Another mark of the accent's class before it makes another letter, not the secret's.
        {"e\u0302\u0301", {"\u00e9"}, "e\u0302\u0301"},
        // Within a secret, its letters carry exactly their own marks.
        {"pa\u0308\u0323sswort", {"p\u00e4sswort"}, "pa\u0308\u0323sswort"},
        {"Cafe\u0301\u03012024", {"Caf\u00e92024"}, "Cafe\u0301\u03012024"},
    };
    for (const auto& c : cases) EXPECT_EQ(useRedact(c.output, c.secrets), c.expected) << c.output;
}

// A run of marks of two alternating classes, far longer than any secret, is read once: whether a
// secret starts it depends only on the first marks of each class.
TEST(UseRedact, ALongRunOfMarksHoldsTheSecretsItsFirstMarksMake) {
    std::string marks;
    for (int i = 0; i < 20000; ++i) marks += "\u0323\u0301";
    const std::string output = "a" + marks + " tail";
    EXPECT_EQ(useRedact(output, {"\u00e1"}), "[REDACTED] tail");
    EXPECT_EQ(useRedact(output, {"a\u0301\u0323\u0323"}), "[REDACTED] tail");
    EXPECT_EQ(useRedact(output, {"a\u0302"}), output);
    EXPECT_EQ(useRedact("x" + marks + "\u00e1", {"\u00e1"}), "x" + marks + "[REDACTED]");
    EXPECT_EQ(useRedact(marks, {"\u0301\u0323"}), "[REDACTED]");
}

// A secret that repeats itself is found where the output almost matched it just before: in its
// own spelling, in the other spelling of its characters, and at the end of a cut stream.
TEST(UseRedact, ASecretThatRepeatsItselfIsFoundRightAfterANearMatch) {
    const struct {
        std::string output;
        std::vector<std::string> secrets;
        text::TextEnd end;
        std::string expected;
    } cases[] = {
        {"aaaab aab", {"aab"}, text::TextEnd::whole, "aa[REDACTED] [REDACTED]"},
        {"abababac", {"ababac"}, text::TextEnd::whole, "ab[REDACTED]"},
        {"e\u0301e\u0301e\u0301b", {"\u00e9\u00e9b"}, text::TextEnd::whole, "e\u0301[REDACTED]"},
        {"\u00e9\u00e9\u00e9\u0323b", {"e\u0301e\u0301\u0323b"}, text::TextEnd::whole, "\u00e9[REDACTED]"},
        {"xaab aaa", {"aaab"}, text::TextEnd::cut, "xaab [REDACTED]"},
        {"abab e\u0301e\u0301", {"\u00e9\u00e9\u00e9"}, text::TextEnd::cut, "abab [REDACTED]"},
        {std::string(4000, 'a'), {"a", "aa", "aaa", "aaaa", "aaaaa", "aaaaaa", "aaaaaaa", "aaaaaaaa"},
         text::TextEnd::whole, "[REDACTED]"},
        {std::string(4000, 'a') + "b", {std::string(999, 'a') + "b"}, text::TextEnd::whole,
         std::string(3001, 'a') + "[REDACTED]"},
    };
    for (const auto& c : cases) EXPECT_EQ(useRedact(c.output, c.secrets, c.end), c.expected) << c.output;
}

// Where the text library fails, nothing of the output is shown.
TEST(UseRedact, OutputTheLibraryCannotSearchIsWithheldWhole) {
    struct Failing {
        Failing() { text::setUnicodeLibraryFailureForTesting(true); }
        ~Failing() { text::setUnicodeLibraryFailureForTesting(false); }
    } failing;
    EXPECT_EQ(useRedact("token=abc; again abc", {"abc"}), "[REDACTED]");
    EXPECT_EQ(useRedact("nothing secret here", {"abc"}, text::TextEnd::cut), "[REDACTED]");
    EXPECT_EQ(useRedact("nothing secret here", {}), "[REDACTED]");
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
