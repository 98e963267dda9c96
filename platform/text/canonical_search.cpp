#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

#include "platform/text/unicode_text.hpp"

namespace corvane::text {

namespace {

icu::UnicodeString fromUtf8(std::string_view value) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
}

std::string toUtf8(const icu::UnicodeString& value) {
    std::string out;
    value.toUTF8String(out);
    return out;
}

}  // namespace

std::string graphemePrefix(std::string_view value, std::size_t count) {
    icu::UnicodeString unicode = fromUtf8(value);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || iterator == nullptr) return {};
    iterator->setText(unicode);
    int32_t cut = 0;
    for (std::size_t taken = 0; taken < count; ++taken) {
        int32_t boundary = iterator->next();
        if (boundary == icu::BreakIterator::DONE) return std::string(value);
        cut = boundary;
    }
    return toUtf8(unicode.tempSubString(0, cut));
}

std::string replacingCanonicalOccurrences(std::string_view value, std::string_view pattern,
                                          std::string_view replacement) {
    if (pattern.empty()) return std::string(value);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return std::string(value);
    const icu::UnicodeString text = fromUtf8(value);
    const icu::UnicodeString literal = fromUtf8(pattern);
    const icu::UnicodeString target = nfd->normalize(literal, status);
    if (U_FAILURE(status)) return std::string(value);

    // The text cut where decomposition cannot reach across (before a starter that nothing before
    // it combines with): the decomposition of a run of whole pieces is the run of their
    // decompositions, so a run canonically equivalent to the pattern is a run of whole pieces.
    std::vector<int32_t> starts;
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        if (i == 0 || nfd->hasBoundaryBefore(text.char32At(i))) starts.push_back(i);
    }
    starts.push_back(text.length());
    std::vector<icu::UnicodeString> pieces;
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
        pieces.push_back(nfd->normalize(text.tempSubString(starts[k], starts[k + 1] - starts[k]), status));
        if (U_FAILURE(status)) return std::string(value);
    }

    // The end of a canonically equivalent run of pieces starting with piece k; -1 for none.
    auto equivalentRunEnd = [&](std::size_t k) -> int32_t {
        icu::UnicodeString run;
        for (std::size_t j = k; j < pieces.size(); ++j) {
            run += pieces[j];
            if (run.length() > target.length() || target.compare(0, run.length(), run) != 0) return -1;
            if (run.length() == target.length()) return starts[j + 1];
        }
        return -1;
    };

    const icu::UnicodeString replacementText = fromUtf8(replacement);
    icu::UnicodeString out;
    std::size_t piece = 0;
    int32_t position = 0;
    while (position < text.length()) {
        while (piece < pieces.size() && starts[piece] < position) ++piece;
        int32_t end = -1;
        if (piece < pieces.size() && starts[piece] == position) end = equivalentRunEnd(piece);
        if (end < 0 && text.compare(position, literal.length(), literal) == 0) end = position + literal.length();
        if (end > position) {
            out += replacementText;
            position = end;
            continue;
        }
        int32_t next = text.moveIndex32(position, 1);
        out.append(text, position, next - position);
        position = next;
    }
    return toUtf8(out);
}

}  // namespace corvane::text
