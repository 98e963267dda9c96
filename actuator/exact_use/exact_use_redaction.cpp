#include "actuator/exact_use/exact_use_redaction.hpp"

namespace corvane {

std::string useRedact(std::string_view text, const std::vector<std::string>& secrets, text::TextEnd end) {
    return text::graphemePrefix(text::replacingCanonicalOccurrences(text, secrets, kUseRedactionMark, end),
                                kUseRedactedOutputCharacters);
}

}  // namespace corvane
