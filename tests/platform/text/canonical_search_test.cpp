#include <gtest/gtest.h>

#include "platform/text/unicode_text.hpp"

namespace corvane::text {
namespace {

constexpr const char* kMark = "[R]";

TEST(CanonicalOccurrences, ReplacesEveryOccurrenceInEitherSpelling) {
    const struct {
        const char* text;
        const char* pattern;
        const char* expected;
    } cases[] = {
        {"a s3cret b s3cret", "s3cret", "a [R] b [R]"},
        {"aaaa", "aa", "[R][R]"},                                     // left to right, no overlap
        {"aaa", "aa", "[R]a"},
        {"S3CRET s3cret", "s3cret", "S3CRET [R]"},                    // case-sensitive
        {"caf\u00e9 and cafe\u0301", "caf\u00e9", "[R] and [R]"},     // composed pattern
        {"caf\u00e9 and cafe\u0301", "cafe\u0301", "[R] and [R]"},    // decomposed pattern
        {"a\u0323\u0301 x", "a\u0301\u0323", "[R] x"},                 // marks in another order
        {"cafe\u0301s", "cafe", "[R]\u0301s"},                         // the literal spelling always goes
        {"caf\u00e9", "cafe", "caf\u00e9"},                            // a part of one character is not it
        {"\ufb01x", "fix", "\ufb01x"},                                  // compatibility is not equivalence
        {"keep \u00e9 here", "zz", "keep \u00e9 here"},                 // the rest is not normalised
        {"no match", "", "no match"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replacingCanonicalOccurrences(c.text, c.pattern, kMark), c.expected) << c.text << " / " << c.pattern;
    }
}

TEST(GraphemePrefix, CutsAtUserPerceivedCharacters) {
    EXPECT_EQ(graphemePrefix("abcdef", 3), "abc");
    EXPECT_EQ(graphemePrefix("ab", 3), "ab");
    EXPECT_EQ(graphemePrefix("e\u0301e\u0301e\u0301", 2), "e\u0301e\u0301");
    EXPECT_EQ(graphemePrefix("\U0001F469\u200D\U0001F4BBx", 1), "\U0001F469\u200D\U0001F4BB");
    EXPECT_EQ(graphemePrefix("\r\nx", 1), "\r\n");
    EXPECT_EQ(graphemePrefix("", 5), "");
}

}  // namespace
}  // namespace corvane::text
