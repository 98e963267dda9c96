#include "actuator/exact_use/exact_use_redaction.hpp"

#include <optional>

namespace corvane {

std::string useRedact(std::string_view text, const std::vector<std::string>& secrets, text::TextEnd end) {
    std::optional<std::string> kept = text::graphemePrefix(
        text::replacingCanonicalOccurrences(text, secrets, kUseRedactionMark, end), kUseRedactedOutputCharacters);
    // Output the library cannot cut at its characters is withheld whole, never returned uncut.
    return kept ? std::move(*kept) : std::string(kUseRedactionMark);
}

}  // namespace corvane
