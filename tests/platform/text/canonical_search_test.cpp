#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/unicode_text.hpp"

namespace corvane::text {
namespace {

constexpr const char* kMark = "[R]";

TEST(CanonicalOccurrences, ReplacesEveryOccurrenceInEitherSpelling) {
    const struct {
        const char* text;
        std::vector<std::string> patterns;
        const char* expected;
    } cases[] = {
        {"a s3cret b s3cret", {"s3cret"}, "a [R] b [R]"},
        {"aaaa", {"aa"}, "[R]"},                                        // overlapping occurrences merge
        {"aaa", {"aa"}, "[R]"},
        {"ab ab", {"ab"}, "[R] [R]"},
        {"abab", {"ab"}, "[R]"},                                        // touching ones too
        {"S3CRET s3cret", {"s3cret"}, "S3CRET [R]"},                    // case-sensitive
        {"caf\u00e9 and cafe\u0301", {"caf\u00e9"}, "[R] and [R]"},     // composed pattern
        {"caf\u00e9 and cafe\u0301", {"cafe\u0301"}, "[R] and [R]"},    // decomposed pattern
        {"a\u0323\u0301 x", {"a\u0301\u0323"}, "[R] x"},                 // marks in another order
        // The literal spelling always goes; followed by a mark, it is canonically the start of the
        // accented letter, which goes whole.
        {"cafe\u0301s", {"cafe"}, "[R]s"},
        {"caf\u00e9", {"cafe"}, "[R]"},
        {"caf\u00e9s", {"cafe"}, "[R]s"},
        {"\u1ebf x", {"e\u0301"}, "\u1ebf x"},                          // a mark of the same class between
        {"\ufb01x", {"fix"}, "\ufb01x"},                                  // compatibility is not equivalence
        {"keep \u00e9 here", {"zz"}, "keep \u00e9 here"},                 // the rest is not normalised
        {"no match", {""}, "no match"},
        {"no match", {}, "no match"},
        // One pattern inside, around or across another: found in the original, one mark per span.
        {"postgres://app:S3cret@db", {"S3cret", "postgres://app:S3cret@db"}, "[R]"},
        {"Summer2024!", {"2024", "Summer2024!"}, "[R]"},
        {"xabcdex", {"abc", "cde"}, "x[R]x"},
        {"x\U0001F511yz", {"\U0001F511y", "yz"}, "x[R]"},
        // A pattern's bytes inside a character, or among bytes that are not UTF-8: the characters
        // they touch go whole.
        {"x\U0001F600y", {"\x80"}, "x[R]y"},
        {"a\xff" "b", {"\xff"}, "a[R]b"},
        // A pattern that is part of the replacement is never looked for in one.
        {"[R] R", {"R"}, "[[R]] [R]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replacingCanonicalOccurrences(c.text, c.patterns, kMark), c.expected) << c.text;
    }
}

TEST(CanonicalOccurrences, ACutTextLosesATailThatBeginsAPattern) {
    const struct {
        const char* text;
        std::vector<std::string> patterns;
        const char* whole;
        const char* cut;
    } cases[] = {
        {"id=s3c", {"s3cret"}, "id=s3c", "id=[R]"},
        {"id=s3cret s", {"s3cret"}, "id=[R] s", "id=[R] [R]"},
        {"id=caf", {"caf\u00e9!"}, "id=caf", "id=[R]"},
        {"id=cafe", {"caf\u00e9!"}, "id=cafe", "id=[R]"},              // cut inside the character
        {"id=cafe\u0301", {"caf\u00e9!"}, "id=cafe\u0301", "id=[R]"},  // canonically a start
        {"id=cab", {"caf\u00e9!"}, "id=cab", "id=cab"},
        {"id=a\xF0\x9F\x98", {"a\U0001F600!"}, "id=a\xF0\x9F\x98", "id=[R]"},  // cut inside its bytes
        {"", {"s3cret"}, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replacingCanonicalOccurrences(c.text, c.patterns, kMark), c.whole) << c.text;
        EXPECT_EQ(replacingCanonicalOccurrences(c.text, c.patterns, kMark, TextEnd::cut), c.cut) << c.text;
    }
}

TEST(CanonicalOccurrences, TextTheLibraryCannotSearchIsOneOccurrence) {
    setUnicodeLibraryFailureForTesting(true);
    EXPECT_EQ(replacingCanonicalOccurrences("a s3cret b", {"s3cret"}, kMark), kMark);
    EXPECT_EQ(replacingCanonicalOccurrences("nothing here", {"s3cret"}, kMark, TextEnd::cut), kMark);
    EXPECT_EQ(graphemePrefix("abc", 2), std::nullopt);
    setUnicodeLibraryFailureForTesting(false);
    EXPECT_EQ(replacingCanonicalOccurrences("nothing here", {"s3cret"}, kMark), "nothing here");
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
