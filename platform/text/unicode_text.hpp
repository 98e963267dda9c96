#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {

// Removes leading and trailing characters of the Unicode White_Space set (spaces, tabs, line and
// paragraph separators, U+0085, U+00A0, …). Invalid UTF-8 is left as it stands.
std::string trimWhitespaceAndNewlines(std::string_view value);
// The same, as the part of `value` it keeps.
std::string_view trimmedWhitespaceAndNewlines(std::string_view value);

// Locale-independent full Unicode lower-casing.
std::string lowercased(std::string_view value);
std::string uppercased(std::string_view value);

// Number of extended grapheme clusters ("user-perceived characters").
std::size_t graphemeCount(std::string_view value);

// The first `count` extended grapheme clusters of the text (all of it when it has fewer); nothing
// when the library cannot break the text into clusters.
std::optional<std::string> graphemePrefix(std::string_view value, std::size_t count);

// Whether a text is all there is, or the start of a longer one that was cut.
enum class TextEnd { whole, cut };

// The text with every occurrence of any non-empty pattern replaced, all of them found in the text
// as given (overlapping ones included) before anything is replaced, case-sensitively; occurrences
// that overlap or touch make one span that gets one `replacement`, so no part of a pattern is left
// between replacements and nothing is searched for in a replacement. A run of whole characters
// that is canonically equivalent to a pattern (NFD-equal: "é" as one code point or as "e" and a
// combining accent) is an occurrence, and so is one canonically equivalent to the pattern followed
// by further combining marks ("e", U+0301, U+0301 holds "é"; "é" holds "e"), in whatever order
// canonical equivalence allows the marks; the character those marks belong to goes whole, marks
// included. So is the pattern's own spelling wherever it stands, even inside a longer character, so
// nothing written exactly as a pattern is ever left. When the text was cut, a tail that begins a
// pattern (in either sense) is an occurrence too, since the rest of the pattern may have followed.
// Text outside the occurrences is kept as it stands (not normalised). Where the search cannot be
// made (the library fails, a decomposition does not fit, a text past a gigabyte), the whole text is
// one occurrence: `replacement` alone comes back. The copies made on the way are wiped before they
// are freed, or before they are kept: the arrays a search of a text up to 1 MiB fills are kept for
// the next search, wiped (one set for the process; a search that overlaps it takes its own), so
// outputs redacted one after another take no new memory. Callable from any thread. Time is linear
// in the text for each pattern, however long a run of marks it holds and however much a pattern
// repeats itself; the occurrences are kept in memory linear in the text, however many there are.
std::string replacingCanonicalOccurrences(std::string_view value, const std::vector<std::string>& patterns,
                                          std::string_view replacement, TextEnd end = TextEnd::whole);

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

#ifdef CORVANE_TESTING
// While set, the Unicode library fails for replacingCanonicalOccurrences and graphemePrefix, as it
// would without its data.
void setUnicodeLibraryFailureForTesting(bool fail);
#endif

}  // namespace corvane::text
