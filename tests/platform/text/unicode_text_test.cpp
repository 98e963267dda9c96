#include <gtest/gtest.h>

#include "platform/text/unicode_text.hpp"

namespace corvane::text {
namespace {

TEST(UnicodeText, TrimsEveryWhiteSpaceAndNewlineButKeepsInnerOnes) {
    EXPECT_EQ(trimWhitespaceAndNewlines(" \t\n abc \r\n"), "abc");
    EXPECT_EQ(trimWhitespaceAndNewlines("\u00a0\u2028a b\u3000\u0085"), "a b");
    EXPECT_EQ(trimWhitespaceAndNewlines(" \n "), "");
    EXPECT_EQ(trimWhitespaceAndNewlines("\u200bx"), "\u200bx");  // zero-width space is not white space
}

TEST(UnicodeText, GraphemesLowerCaseAndAlphanumerics) {
    EXPECT_EQ(graphemeCount("e\u0301"), 1u);
    EXPECT_EQ(graphemeCount("\U0001F1E9\U0001F1EA"), 1u);
    EXPECT_EQ(graphemeCount("abc"), 3u);
    EXPECT_EQ(graphemeCount(""), 0u);
    // CR LF is one cluster, alone or among other text; any other control stands alone.
    EXPECT_EQ(graphemeCount("\r\n"), 1u);
    EXPECT_EQ(graphemeCount("a\r\nb\n\r\t"), 6u);
    EXPECT_EQ(graphemeCount("\r\r\n\n"), 3u);
    EXPECT_EQ(graphemeCount("a\r\n\u00e9"), 3u);
    EXPECT_EQ(graphemeCount("e\u0301\r\n"), 2u);
    EXPECT_EQ(lowercased("Google Chrome ÄÖ"), "google chrome äö");
    EXPECT_TRUE(isUnicodeAlphanumeric(U'ж'));
    EXPECT_TRUE(isUnicodeAlphanumeric(U'٣'));
    EXPECT_FALSE(isUnicodeAlphanumeric(U'-'));
    EXPECT_FALSE(isUnicodeAlphanumeric(U' '));
}

}  // namespace
}  // namespace corvane::text

namespace corvane::text {
namespace {

TEST(UnicodeCase, UpperCasingIsFullAndLocaleIndependent) {
    EXPECT_EQ(uppercased("post"), "POST");
    EXPECT_EQ(uppercased("straße"), "STRASSE");
    EXPECT_EQ(uppercased("istanbul"), "ISTANBUL");  // no Turkish dotted capital I
}

TEST(UnicodeLettersAndNumbers, AnyScriptAndOnlyTheGivenASCII) {
    EXPECT_TRUE(consistsOfLettersNumbersOr("abcЖ中٣Ⅻ", ""));
    EXPECT_TRUE(consistsOfLettersNumbersOr("a-b_c", "-_"));
    EXPECT_FALSE(consistsOfLettersNumbersOr("a-b", "_"));
    EXPECT_FALSE(consistsOfLettersNumbersOr("a\xC3", "_"));
    EXPECT_FALSE(consistsOfLettersNumbersOr("a\u00A0b", ""));
    EXPECT_TRUE(consistsOfLettersNumbersOr("", ""));
}

}  // namespace
}  // namespace corvane::text
