#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::text {

// Removes leading and trailing characters of the Unicode White_Space set (spaces, tabs, line and
// paragraph separators, U+0085, U+00A0, …). Invalid UTF-8 is left as it stands.
std::string trimWhitespaceAndNewlines(std::string_view value);

// Locale-independent full Unicode lower-casing.
std::string lowercased(std::string_view value);

// Number of extended grapheme clusters ("user-perceived characters").
std::size_t graphemeCount(std::string_view value);

// Letters, marks and numbers of any script (Unicode alphanumerics).
bool isUnicodeAlphanumeric(char32_t codePoint);

bool isValidUtf8(std::string_view value);

// True when the text is well-formed UTF-8 and each of its scalars is a letter of any script
// (Alphabetic), has a numeric value, or is one of the ASCII characters in `alsoAllowed`. The empty
// text gives true; callers that need a character check for it.
bool consistsOfLettersNumbersOr(std::string_view value, std::string_view alsoAllowed);

// True when the text is well-formed UTF-8 and each of its scalars is a lowercase ASCII letter, has
// a Unicode numeric type (a digit or another number of any script), or is one of the ASCII
// characters in `alsoAllowed`. The empty text gives true.
bool consistsOfLowercaseAsciiNumbersOr(std::string_view value, std::string_view alsoAllowed);

// The text with every Unicode scalar that is not alphanumeric (as above) replaced by
// `replacement`; an ill-formed UTF-8 sequence counts as one such scalar.
std::string replacingNonAlphanumerics(std::string_view value, std::string_view replacement);

}  // namespace corvane::text
