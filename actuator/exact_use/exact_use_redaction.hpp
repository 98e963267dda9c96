#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr std::string_view kUseRedactionMark = "[REDACTED]";
// A run bundle's output comes back as at most this many user-perceived characters per stream.
inline constexpr std::size_t kUseRedactedOutputCharacters = 16384;

// The text with every occurrence of each non-empty secret, in list order, replaced by
// "[REDACTED]" (left to right, without overlap, case-sensitively, canonically equivalent spellings
// counting as the secret), then cut to its first 16384 grapheme clusters. Redaction comes before
// the cut, so a secret straddling the cut is already gone. Never fails.
std::string useRedact(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace corvane
