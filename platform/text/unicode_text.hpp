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
std::string uppercased(std::string_view value);

// Number of extended grapheme clusters ("user-perceived characters").
std::size_t graphemeCount(std::string_view value);

// The first `count` extended grapheme clusters of the text (all of it when it has fewer).
std::string graphemePrefix(std::string_view value, std::size_t count);

// The text with every occurrence of `pattern` replaced by `replacement`, found left to right
// without overlap, case-sensitively, a run of whole characters that is canonically equivalent to
// the pattern (NFD-equal: "é" as one code point or as "e" and a combining accent) counting as an
// occurrence. The pattern's own spelling counts wherever it stands, even inside a longer
// character, so nothing written exactly as the pattern is ever left. Text outside the occurrences
// is kept as it stands (not normalised). An empty pattern replaces nothing.
std::string replacingCanonicalOccurrences(std::string_view value, std::string_view pattern,
                                          std::string_view replacement);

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
