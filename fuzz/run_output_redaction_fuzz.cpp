// A run bundle's output and the secrets bound into its command, as the redaction before the output
// goes back to the core sees them. The input is the secrets, then the output text, separated by
// zero bytes (at most kMostSecrets secrets). The first byte's high bit says the output stream was
// cut before it got here; its other bits repeat the text up to that many times more, so that
// outputs longer than the character cut are reached. Whatever the secrets (nested, overlapping,
// one inside another, at either cut), no secret is left between the marks, neither as written nor
// in a canonically equivalent spelling of whole characters; a cut stream ends in no beginning of a
// secret as written; the result keeps at most the cut's number of characters (which may end it
// inside a mark), and stays well-formed UTF-8 when the output was.
//
// The canonical model is ICU's own decomposition, independent of the redaction's matcher: a piece
// between marks holds a secret when its NFD holds the secret's NFD starting where the NFC
// normaliser sees a boundary and ending at one or before a combining mark (so "é" is found as "e"
// and U+0301, and as "e", U+0301, U+0301: the secret followed by a further mark).
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "actuator/exact_use/exact_use_redaction.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/text/unicode_text.hpp"

using namespace corvane;

namespace {

// A run binds a handful of secrets; four are enough to nest and overlap every way.
constexpr std::size_t kMostSecrets = 4;
// Past the cut by a quarter even in one-byte characters, and small enough that the model keeps the
// target at hundreds of inputs a second.
constexpr std::size_t kMostOutputBytes = kUseRedactedOutputCharacters + kUseRedactedOutputCharacters / 4;

bool wellFormed(std::string_view text) {
    std::int32_t at = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (at < length) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::u32string decomposed(const icu::Normalizer2& nfd, std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString normal = nfd.normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) fuzzing::finding("ICU could not decompose");
    std::u32string scalars;
    for (std::int32_t at = 0; at < normal.length(); at = normal.moveIndex32(at, 1)) {
        scalars.push_back(static_cast<char32_t>(normal.char32At(at)));
    }
    return scalars;
}

const icu::Normalizer2& normaliser(bool composing) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* made =
        composing ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) fuzzing::finding("ICU has no normalisers");
    return *made;
}

// Whether the decomposed text holds a run of whole characters canonically equivalent to the
// decomposed pattern, perhaps followed by further combining marks.
bool holdsEquivalent(const std::u32string& text, const std::u32string& pattern) {
    const icu::Normalizer2* nfc = &normaliser(true);
    if (pattern.empty()) return false;
    for (std::size_t at = text.find(pattern); at != std::u32string::npos; at = text.find(pattern, at + 1)) {
        const std::size_t end = at + pattern.size();
        if (!nfc->hasBoundaryBefore(static_cast<UChar32>(text[at]))) continue;
        if (end < text.size() && !nfc->hasBoundaryBefore(static_cast<UChar32>(text[end])) &&
            u_getCombiningClass(static_cast<UChar32>(text[end])) == 0) {
            continue;
        }
        return true;
    }
    return false;
}

std::vector<std::string_view> piecesBetweenMarks(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (std::size_t mark = text.find(kUseRedactionMark); mark != std::string_view::npos;
         mark = text.find(kUseRedactionMark)) {
        pieces.push_back(text.substr(0, mark));
        text.remove_prefix(mark + kUseRedactionMark.size());
    }
    pieces.push_back(text);
    return pieces;
}

// The character cut may end the result inside a mark: what is left of that mark is the mark's own
// letters, not the output's, and is no more checked for secrets than a whole mark is.
std::string_view withoutCutMark(std::string_view piece) {
    for (std::size_t length = kUseRedactionMark.size() - 1; length > 0; --length) {
        if (piece.ends_with(kUseRedactionMark.substr(0, length))) return piece.substr(0, piece.size() - length);
    }
    return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const text::TextEnd end = (data[0] & 0x80) != 0 ? text::TextEnd::cut : text::TextEnd::whole;
    const std::size_t repeats = data[0] & 0x7f;
    std::string_view rest = fuzzing::textOf(data + 1, size - 1);
    std::vector<std::string> secrets;
    for (std::size_t zero = rest.find('\0'); zero != std::string_view::npos && secrets.size() < kMostSecrets;
         zero = rest.find('\0')) {
        secrets.emplace_back(rest.substr(0, zero));
        rest.remove_prefix(zero + 1);
    }
    std::string output;
    for (std::size_t copy = 0; copy <= repeats && output.size() + rest.size() <= kMostOutputBytes; ++copy) output += rest;

    const std::string redacted = useRedact(output, secrets, end);

    if (text::graphemeCount(redacted) > kUseRedactedOutputCharacters) fuzzing::finding("the output was not cut");
    if (wellFormed(output) && !wellFormed(redacted)) fuzzing::finding("well-formed output came back ill-formed");
    // Unless the character cut ended it, the result ends where the stream did.
    if (end == text::TextEnd::cut && text::graphemeCount(redacted) < kUseRedactedOutputCharacters) {
        const std::string_view last = piecesBetweenMarks(redacted).back();
        for (const std::string& secret : secrets) {
            for (std::size_t length = 1; length < secret.size(); ++length) {
                if (last.ends_with(std::string_view(secret).substr(0, length))) {
                    fuzzing::finding("a cut stream ends in the beginning of a secret");
                }
            }
        }
    }
    std::vector<std::u32string> patterns;
    for (const std::string& secret : secrets) {
        patterns.push_back(wellFormed(secret) ? decomposed(normaliser(false), secret) : std::u32string());
    }
    std::vector<std::string_view> pieces = piecesBetweenMarks(redacted);
    if (text::graphemeCount(redacted) == kUseRedactedOutputCharacters) pieces.back() = withoutCutMark(pieces.back());
    for (std::string_view piece : pieces) {
        for (const std::string& secret : secrets) {
            if (!secret.empty() && piece.find(secret) != std::string_view::npos) {
                fuzzing::finding("a secret survived as written");
            }
        }
        if (!wellFormed(piece)) continue;
        const std::u32string text = decomposed(normaliser(false), piece);
        for (const std::u32string& pattern : patterns) {
            if (holdsEquivalent(text, pattern)) fuzzing::finding("a canonically equivalent spelling of a secret survived");
        }
    }
    return 0;
}
