#include "actuator/exact_use/exact_use_redaction.hpp"

#include "platform/text/unicode_text.hpp"

namespace corvane {

std::string useRedact(std::string_view text, const std::vector<std::string>& secrets) {
    std::string redacted(text);
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        redacted = text::replacingCanonicalOccurrences(redacted, secret, kUseRedactionMark);
    }
    return text::graphemePrefix(redacted, kUseRedactedOutputCharacters);
}

}  // namespace corvane
