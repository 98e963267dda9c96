/*
 * Trims, counts, checks and rewrites UTF-8 text with ICU's character data. The scalar-by-scalar
 * functions walk the bytes with U8_NEXT, which moves the index past one scalar and gives a
 * negative value for an ill-formed sequence: the checks then fail, trimming stops there and
 * replacing substitutes. Case mapping and the slower path of cluster counting convert to ICU's
 * UTF-16 string first, where ill-formed input becomes U+FFFD. Locale-dependent work uses the root
 * locale, and nothing is kept between calls.
 */
#include "platform/text/unicode_text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <optional>

namespace corvane::text {

namespace {

bool isWhite(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool isAsciiIn(UChar32 c, std::string_view allowed) {
    // The range is tested before the cast, which would otherwise fold larger scalars onto ASCII:
    // U+0141 narrowed to a char is 0x41, "A".
    return c >= 0 && c < 0x80 && allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether the text is well-formed UTF-8 and every scalar passes `accepts`.
template <typename Predicate>
bool everyScalar(std::string_view value, Predicate accepts) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
    const auto length = static_cast<int32_t>(value.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // Ill-formed input is refused before the predicate runs, so predicates may assume a real
        // scalar.
        if (c < 0 || !accepts(c)) return false;
    }
    return true;
}

}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view value) {
    return std::string(trimmedWhitespaceAndNewlines(value));
}

// The result points into the caller's bytes and is valid only as long as they are;
// trimWhitespaceAndNewlines makes the owned copy.
std::string_view trimmedWhitespaceAndNewlines(std::string_view value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
    int32_t length = static_cast<int32_t>(value.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        // Decoding moves `next`, not `start`, so the first character that is not white space stays
        // in the result.
        U8_NEXT(bytes, next, length, c);
        if (!isWhite(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        // Stepping back is bounded by `start`, so a text that is all white space ends with both
        // indices equal and gives an empty view. For 20 61 C2 A0 (space, "a", U+00A0) the loops
        // leave start 1 and end 2, which keeps "a".
        U8_PREV(bytes, start, previous, c);
        if (!isWhite(c)) break;
        end = previous;
    }
    return value.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

namespace {

// The text with its case mapped by ICU in the root locale: the same result on every machine.
std::string caseMapped(std::string_view value, bool upper) {
    // The mapping is a full one over the whole string, so the length may change: upper-casing "ß"
    // gives "SS".
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
    if (upper) {
        unicode.toUpper(icu::Locale::getRoot());
    } else {
        unicode.toLower(icu::Locale::getRoot());
    }
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace

std::string lowercased(std::string_view value) { return caseMapped(value, false); }

std::string uppercased(std::string_view value) { return caseMapped(value, true); }

namespace {

// Within ASCII every character is a cluster of its own but for CR LF, which is one (no ASCII
// character extends, joins or prefixes another), so the count needs no break iterator: digests,
// identifiers and paths are counted at the cost of one pass.
std::optional<std::size_t> asciiGraphemeCount(std::string_view value) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (static_cast<unsigned char>(value[i]) >= 0x80) return std::nullopt;
        // An LF right after a CR was already counted with it: "a\r\nb" gives 3, while "\n\r" gives
        // 2.
        if (!(value[i] == '\n' && i > 0 && value[i - 1] == '\r')) ++count;
    }
    return count;
}

}  // namespace

std::size_t graphemeCount(std::string_view value) {
    // The iterator below is built only when a byte of 0x80 or above was found; the empty text is
    // answered here with 0.
    if (std::optional<std::size_t> ascii = asciiGraphemeCount(value)) return *ascii;
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator the count falls back to code points, which may be higher than the
    // number of clusters: "e" with U+0301 then counts 2 instead of 1.
    if (U_FAILURE(status) || iterator == nullptr) return static_cast<std::size_t>(unicode.countChar32());
    iterator->setText(unicode);
    std::size_t count = 0;
    // The iterator starts at boundary 0, so each boundary that next() returns is the end of one
    // cluster.
    for (int32_t boundary = iterator->next(); boundary != icu::BreakIterator::DONE; boundary = iterator->next()) {
        ++count;
    }
    return count;
}

bool isUnicodeAlphanumeric(char32_t codePoint) {
    // Letters, marks and numbers of every script: the general categories L*, M* and N*.
    return (U_GET_GC_MASK(static_cast<UChar32>(codePoint)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool consistsOfLettersNumbersOr(std::string_view value, std::string_view alsoAllowed) {
    return everyScalar(value, [&](UChar32 c) {
        // Alphabetic is narrower than the categories isUnicodeAlphanumeric takes: a lone U+0301 is
        // a mark but not Alphabetic, so it fails here. Fractions such as "½" pass by their numeric
        // value.
        return isAsciiIn(c, alsoAllowed) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
               u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
    });
}

bool consistsOfLowercaseAsciiNumbersOr(std::string_view value, std::string_view alsoAllowed) {
    return everyScalar(value, [&](UChar32 c) {
        // Only the letters are limited to ASCII: "٣" passes as a number, while "é" and "A" fail.
        return (c >= 'a' && c <= 'z') || isAsciiIn(c, alsoAllowed) ||
               u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    });
}

bool isValidUtf8(std::string_view value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
    int32_t length = static_cast<int32_t>(value.size());
    // The length is passed explicitly, so a NUL byte counts as an ordinary character and does not
    // end the check.
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string replacingNonAlphanumerics(std::string_view value, std::string_view replacement) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
    int32_t length = static_cast<int32_t>(value.size());
    std::string out;
    out.reserve(value.size());
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && isUnicodeAlphanumeric(static_cast<char32_t>(c))) {
            // The original bytes from `start` to `i` are copied rather than encoded again.
            // Neighbouring replacements are not merged: "a--é" with "_" gives "a__é".
            out.append(value.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
            out.append(replacement);
        }
    }
    return out;
}

}  // namespace corvane::text
