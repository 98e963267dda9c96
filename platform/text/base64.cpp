/*
 * Encodes and decodes base64 in three-byte groups. Both the encoder and the comparison build their
 * text from one group helper, so they cannot disagree on a spelling. The decoders share one
 * strict-length loop: the lenient ones first rewrite their input to the standard alphabet with
 * padding, then let that loop ignore unused bits.
 */
#include "platform/text/base64.hpp"

#include <array>
#include <cstdint>

#include "platform/text/unicode_text.hpp"

namespace corvane {

namespace {

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The pad character also gives -1, so the decoder handles it before calling this.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The four characters of the group of up to three bytes at `at`, padded.
std::array<char, 4> standardBase64Group(const Bytes& bytes, std::size_t at) {
    const std::size_t remaining = bytes.size() - at;
    // Needs `at` below the size. The bytes fill the 24 bits from the top and absent ones stay
    // zero: the single byte 0x4D becomes 0x4D0000, whose first two sextets are 19 and 16, giving
    // "TQ==".
    std::uint32_t group = static_cast<std::uint32_t>(bytes[at]) << 16;
    if (remaining > 1) group |= static_cast<std::uint32_t>(bytes[at + 1]) << 8;
    if (remaining > 2) group |= bytes[at + 2];
    return {kStandardAlphabet[group >> 18 & 0x3f], kStandardAlphabet[group >> 12 & 0x3f],
            remaining > 1 ? kStandardAlphabet[group >> 6 & 0x3f] : '=',
            remaining > 2 ? kStandardAlphabet[group & 0x3f] : '='};
}

enum class UnusedBits { mustBeZero, ignored };

// Standard base64 of a text whose length is a multiple of 4: padding only at the end, at most two
// pad characters.
std::optional<Bytes> decodePadded(std::string_view text, UnusedBits unusedBits) {
    // An empty text passes, skips the loop and decodes to no bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + static_cast<std::size_t>(k)];
            if (c == '=') {
                // A pad is allowed only as the third or fourth character of the last group, since
                // one data character carries too few bits for a byte.
                if (!last || k < 2) return std::nullopt;
                ++padding;
                values[k] = 0;
            } else {
                if (padding > 0) return std::nullopt;
                values[k] = base64Value(c);
                if (values[k] < 0) return std::nullopt;
            }
        }
        // One pad leaves the last 2 bits of the third character unused, two pads the last 4 of
        // the second.
        if (unusedBits == UnusedBits::mustBeZero &&
            ((padding == 1 && (values[2] & 0x03) != 0) || (padding == 2 && (values[1] & 0x0f) != 0))) {
            // "TR==" ends here: R is 17, whose low four bits are 0001. With the bits ignored it
            // would decode to 0x4D, the same as "TQ==".
            return std::nullopt;
        }
        // Four sextets make 24 bits: "TWFu" is 19, 22, 5, 46, or 0x4D616E. Each pad then drops one
        // byte from the end.
        std::uint32_t group = static_cast<std::uint32_t>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

}  // namespace

std::string standardBase64Encode(const Bytes& bytes) {
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::array<char, 4> group = standardBase64Group(bytes, i);
        out.append(group.data(), group.size());
    }
    return out;
}

bool isStandardBase64Of(std::string_view text, const Bytes& bytes) {
    // Equal lengths rule out leftover text and keep each `at` below within `text`. Four bytes need
    // two groups, so 8 characters.
    if (text.size() != 4 * ((bytes.size() + 2) / 3)) return false;
    for (std::size_t i = 0, at = 0; i < bytes.size(); i += 3, at += 4) {
        const std::array<char, 4> group = standardBase64Group(bytes, i);
        if (text.compare(at, group.size(), std::string_view(group.data(), group.size())) != 0) return false;
    }
    return true;
}

std::string urlsafeBase64Encode(const Bytes& bytes) {
    std::string out = standardBase64Encode(bytes);
    std::string result;
    result.reserve(out.size());
    for (char c : out) {
        if (c == '+') result.push_back('-');
        else if (c == '/') result.push_back('_');
        else if (c != '=') result.push_back(c);
    }
    return result;
}

std::optional<Bytes> standardBase64Decode(std::string_view text) { return decodePadded(text, UnusedBits::mustBeZero); }

std::optional<Bytes> eitherAlphabetBase64Decode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    // Missing padding is filled up: "TQ" and "TQ=" both become "TQ==". A length of 4k+1 gets three
    // pads, and the decoder refuses the first because it stands second in its group.
    if (standard.size() % 4 != 0) standard.append(4 - standard.size() % 4, '=');
    return decodePadded(standard, UnusedBits::ignored);
}

// Only the ends are trimmed; a line break inside the text still gives none.
std::optional<Bytes> urlsafeBase64Decode(std::string_view text) {
    return eitherAlphabetBase64Decode(text::trimWhitespaceAndNewlines(text));
}

}  // namespace corvane
