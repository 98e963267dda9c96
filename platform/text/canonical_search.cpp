#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unorm2.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane::text {

namespace {

// UTF-16 text that may hold a secret: sized once (never grown, so no unwiped copy is left behind
// by a reallocation) and wiped when it leaves scope.
class WipedUnits {
public:
    explicit WipedUnits(std::size_t capacity) : units_(capacity) {}
    WipedUnits(const WipedUnits&) = delete;
    WipedUnits& operator=(const WipedUnits&) = delete;
    ~WipedUnits() { secureWipe(units_.data(), units_.size() * sizeof(char16_t)); }

    char16_t* data() { return units_.data(); }
    const char16_t* data() const { return units_.data(); }
    std::size_t capacity() const { return units_.size(); }

private:
    std::vector<char16_t> units_;
};

// UTF-8 decoded into UTF-16 (an ill-formed sequence as U+FFFD), with the UTF-8 offset of each
// code unit and whether a canonical decomposition can reach across the start of each code point.
struct DecodedText {
    explicit DecodedText(std::size_t bytes) : units(bytes + 1), byteOffset(bytes + 1, 0) {}
    WipedUnits units;                   // a UTF-8 byte gives at most one UTF-16 unit
    std::size_t length = 0;
    std::vector<std::size_t> byteOffset;  // per unit, plus one past the end
    std::vector<std::size_t> codePointStarts;
    std::vector<bool> boundaryBefore;     // per code point start
};

void decode(std::string_view value, const UNormalizer2* nfd, DecodedText& decoded) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
    const auto size = static_cast<int32_t>(value.size());
    int32_t i = 0;
    while (i < size) {
        const int32_t startByte = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, size, c);
        if (c < 0) c = 0xFFFD;
        decoded.codePointStarts.push_back(decoded.length);
        decoded.boundaryBefore.push_back(decoded.length == 0 || unorm2_hasBoundaryBefore(nfd, c));
        int32_t written = 0;
        char16_t pair[2];
        U16_APPEND_UNSAFE(pair, written, c);
        for (int32_t k = 0; k < written; ++k) {
            decoded.units.data()[decoded.length] = pair[k];
            decoded.byteOffset[decoded.length] = static_cast<std::size_t>(startByte);
            ++decoded.length;
        }
        secureWipe(pair, sizeof pair);
    }
    decoded.byteOffset[decoded.length] = value.size();
}

// The NFD form of `length` units into `out` from `at`; the number written, or -1 when it does not
// fit (the caller gives room enough: four units per unit, the largest canonical expansion).
int32_t normalizeInto(const UNormalizer2* nfd, const char16_t* source, int32_t length, WipedUnits& out,
                      std::size_t at) {
    if (length == 0) return 0;
    UErrorCode status = U_ZERO_ERROR;
    int32_t written = unorm2_normalize(nfd, source, length, out.data() + at,
                                       static_cast<int32_t>(out.capacity() - at), &status);
    return U_FAILURE(status) ? -1 : written;
}

// A canonical decomposition is at most this many times as long as its source in UTF-16.
constexpr std::size_t kDecompositionExpansion = 4;

struct Pattern {
    explicit Pattern(std::size_t bytes)
        : literal(bytes + 1), decomposed(kDecompositionExpansion * (bytes + 1)) {}
    WipedUnits literal;
    std::size_t literalLength = 0;
    WipedUnits decomposed;
    std::size_t decomposedLength = 0;
};

using Span = std::pair<std::size_t, std::size_t>;  // UTF-16 units [first, second)

}  // namespace

std::string graphemePrefix(std::string_view value, std::size_t count) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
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
    std::string out;
    unicode.tempSubString(0, cut).toUTF8String(out);
    return out;
}

namespace {

// The text cut where decomposition cannot reach across (before a starter that nothing before it
// combines with): the decomposition of a run of whole pieces is the run of their decompositions, so
// a run canonically equivalent to a pattern is a run of whole pieces.
struct Pieces {
    explicit Pieces(std::size_t length) : decomposed(kDecompositionExpansion * (length + 1)) {}
    std::vector<std::size_t> starts;  // UTF-16 unit of each piece, plus one past the end
    std::size_t count = 0;
    WipedUnits decomposed;
    std::vector<std::size_t> decomposedStart{0};
};

// False when a piece does not decompose into the room given.
bool cutIntoPieces(const DecodedText& text, const UNormalizer2* nfd, Pieces& pieces) {
    for (std::size_t k = 0; k < text.codePointStarts.size(); ++k) {
        if (text.boundaryBefore[k]) pieces.starts.push_back(text.codePointStarts[k]);
    }
    pieces.starts.push_back(text.length);
    pieces.count = pieces.starts.size() - 1;
    const auto& starts = pieces.starts;
    for (std::size_t k = 0; k < pieces.count; ++k) {
        int32_t written = normalizeInto(nfd, text.units.data() + starts[k],
                                        static_cast<int32_t>(starts[k + 1] - starts[k]), pieces.decomposed,
                                        pieces.decomposedStart.back());
        if (written < 0) return false;
        pieces.decomposedStart.push_back(pieces.decomposedStart.back() + static_cast<std::size_t>(written));
    }
    return true;
}

// Each non-empty pattern as spelled and decomposed; false when one does not decompose.
bool preparePatterns(const std::vector<std::string>& patterns, const UNormalizer2* nfd,
                     std::vector<std::unique_ptr<Pattern>>& searched) {
    for (const auto& source : patterns) {
        if (source.empty()) continue;
        DecodedText decodedPattern(source.size());
        decode(source, nfd, decodedPattern);
        auto pattern = std::make_unique<Pattern>(source.size());
        std::copy_n(decodedPattern.units.data(), decodedPattern.length, pattern->literal.data());
        pattern->literalLength = decodedPattern.length;
        int32_t written = normalizeInto(nfd, pattern->literal.data(), static_cast<int32_t>(pattern->literalLength),
                                        pattern->decomposed, 0);
        if (written < 0) return false;
        pattern->decomposedLength = static_cast<std::size_t>(written);
        searched.push_back(std::move(pattern));
    }
    return true;
}

// The pattern's own spelling, at any character; after a cut, a tail that starts it.
void findSpelled(const DecodedText& text, const Pattern& pattern, bool cut, std::vector<Span>& spans) {
    const char16_t* units = text.units.data();
    const char16_t* literal = pattern.literal.data();
    const std::size_t literalLength = pattern.literalLength;
    for (std::size_t p : text.codePointStarts) {
        const std::size_t available = std::min(literalLength, text.length - p);
        if (available < literalLength && !cut) continue;
        if (std::equal(literal, literal + available, units + p)) spans.emplace_back(p, p + available);
    }
}

// A run of whole pieces canonically equivalent to the pattern; after a cut, a run reaching the end
// whose decomposition starts the pattern's.
void findEquivalent(const Pieces& pieces, std::size_t length, const Pattern& pattern, bool cut,
                    std::vector<Span>& spans) {
    const char16_t* target = pattern.decomposed.data();
    const std::size_t targetLength = pattern.decomposedLength;
    const auto& starts = pieces.starts;
    const auto& decomposedStart = pieces.decomposedStart;
    for (std::size_t k = 0; k < pieces.count; ++k) {
        std::size_t matched = 0;
        for (std::size_t j = k; j < pieces.count; ++j) {
            const std::size_t pieceLength = decomposedStart[j + 1] - decomposedStart[j];
            const char16_t* piece = pieces.decomposed.data() + decomposedStart[j];
            if (matched + pieceLength > targetLength || !std::equal(piece, piece + pieceLength, target + matched)) {
                break;
            }
            matched += pieceLength;
            if (matched == targetLength) {
                spans.emplace_back(starts[k], starts[j + 1]);
                break;
            }
            if (j + 1 == pieces.count && cut) spans.emplace_back(starts[k], length);
        }
    }
}

// The pattern's bytes wherever they stand, even inside a character or among bytes that are not
// UTF-8 (those decode as U+FFFD, which the searches by character cannot see through): every
// character they touch goes. After a cut, so does a tail whose bytes begin the pattern, a character
// cut in two included.
void findBytes(std::string_view value, const DecodedText& text, const std::vector<std::string>& patterns, bool cut,
               std::vector<Span>& spans) {
    const std::size_t length = text.length;
    const std::size_t* offsets = text.byteOffset.data();
    auto firstUnitOf = [&](std::size_t byte) {
        const std::size_t unit = static_cast<std::size_t>(std::upper_bound(offsets, offsets + length, byte) - offsets) - 1;
        return static_cast<std::size_t>(std::lower_bound(offsets, offsets + length, offsets[unit]) - offsets);
    };
    auto unitFrom = [&](std::size_t byte) {
        return static_cast<std::size_t>(std::lower_bound(offsets, offsets + length, byte) - offsets);
    };
    for (const auto& source : patterns) {
        if (source.empty()) continue;
        for (std::size_t at = value.find(source); at != std::string_view::npos; at = value.find(source, at + 1)) {
            spans.emplace_back(firstUnitOf(at), unitFrom(at + source.size()));
        }
        if (!cut) continue;
        for (std::size_t tail = std::min(source.size() - 1, value.size()); tail > 0; --tail) {
            if (value.substr(value.size() - tail) == std::string_view(source).substr(0, tail)) {
                spans.emplace_back(firstUnitOf(value.size() - tail), length);
                break;
            }
        }
    }
}

// Overlapping and touching occurrences become one span with one mark, so no part of any secret is
// left between marks and no mark is ever searched.
std::string replaceSpans(std::string_view value, const DecodedText& text, std::vector<Span>& spans,
                         std::string_view replacement) {
    std::sort(spans.begin(), spans.end());
    std::string out;
    std::size_t written = 0;  // UTF-16 units of the text already copied or replaced
    for (std::size_t s = 0; s < spans.size();) {
        std::size_t first = spans[s].first;
        std::size_t last = spans[s].second;
        for (++s; s < spans.size() && spans[s].first <= last; ++s) last = std::max(last, spans[s].second);
        out.append(value.substr(text.byteOffset[written], text.byteOffset[first] - text.byteOffset[written]));
        out.append(replacement);
        written = last;
    }
    out.append(value.substr(text.byteOffset[written]));
    return out;
}

}  // namespace

std::string replacingCanonicalOccurrences(std::string_view value, const std::vector<std::string>& patterns,
                                          std::string_view replacement, TextEnd end) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    if (U_FAILURE(status)) return std::string(value);

    DecodedText text(value.size());
    decode(value, nfd, text);
    Pieces pieces(text.length);
    if (!cutIntoPieces(text, nfd, pieces)) return std::string(value);
    std::vector<std::unique_ptr<Pattern>> searched;
    if (!preparePatterns(patterns, nfd, searched)) return std::string(value);

    const bool cut = end == TextEnd::cut;
    std::vector<Span> spans;
    for (const auto& pattern : searched) {
        findSpelled(text, *pattern, cut, spans);
        findEquivalent(pieces, text.length, *pattern, cut, spans);
    }
    findBytes(value, text, patterns, cut, spans);
    return replaceSpans(value, text, spans, replacement);
}

}  // namespace corvane::text
