#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/unicode_text.hpp"

namespace corvane {

inline constexpr std::string_view kUseRedactionMark = "[REDACTED]";
// A run bundle's output comes back as at most this many user-perceived characters per stream.
inline constexpr std::size_t kUseRedactedOutputCharacters = 16384;

// The text with every occurrence of every non-empty secret replaced by "[REDACTED]", then cut to
// its first 16384 grapheme clusters. All occurrences of all secrets are found in the text as given
// (case-sensitively, canonically equivalent spellings counting as the secret, one followed by
// further combining marks too, the character they sit on going whole); overlapping or touching ones
// become one mark, so a secret inside, around or across another, or inside the mark itself, is
// never partly shown. `end` says whether the text was cut before it got here (an output stream
// kept only up to a bound): then a tail that begins a secret is replaced too. Redaction comes
// before the grapheme cut, so a secret straddling that cut is already gone. Costs time linear in
// the text. Never fails: where the text library cannot decide, the whole text is withheld as one
// "[REDACTED]".
std::string useRedact(std::string_view text, const std::vector<std::string>& secrets,
                      text::TextEnd end = text::TextEnd::whole);

}  // namespace corvane
