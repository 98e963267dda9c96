#include "platform/text/terminal_text.hpp"

#include <cstdint>

namespace corvane::text {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendByteEscape(std::string& out, const char* prefix, std::uint8_t byte) {
    out += prefix;
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0f];
}

// The length of the well-formed UTF-8 sequence that starts at `at`, or 0 when none does (the
// ranges of the Unicode standard's table of well-formed byte sequences). `whole` is false when the
// bytes run out inside a sequence that is well-formed so far; the length then is the one the lead
// byte announces.
struct Sequence {
    std::size_t length;
    bool whole;
};

Sequence sequenceAt(std::string_view bytes, std::size_t at) {
    const auto byteAt = [&](std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); };
    const std::uint8_t lead = byteAt(at);
    if (lead < 0x80) return {1, true};
    std::size_t length = 0;
    std::uint8_t secondLow = 0x80;
    std::uint8_t secondHigh = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) secondLow = 0xa0;  // no overlong forms
        if (lead == 0xed) secondHigh = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) secondLow = 0x90;  // no overlong forms
        if (lead == 0xf4) secondHigh = 0x8f;  // nothing above U+10FFFF
    } else {
        return {0, true};
    }
    for (std::size_t offset = 1; offset < length; ++offset) {
        if (at + offset >= bytes.size()) return {length, false};
        const std::uint8_t byte = byteAt(at + offset);
        const std::uint8_t low = offset == 1 ? secondLow : 0x80;
        const std::uint8_t high = offset == 1 ? secondHigh : 0xbf;
        if (byte < low || byte > high) return {0, true};
    }
    return {length, true};
}

}  // namespace

std::string terminalSafeText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const auto byte = static_cast<std::uint8_t>(bytes[at]);
        if (byte >= 0x20 && byte < 0x7f) {
            if (byte == '\\') out += '\\';
            out += static_cast<char>(byte);
            ++at;
            continue;
        }
        if (byte < 0x80) {
            if (byte == '\t') {
                out += "\\t";
            } else if (byte == '\n') {
                out += "\\n";
            } else if (byte == '\r') {
                out += "\\r";
            } else {
                appendByteEscape(out, "\\x", byte);
            }
            ++at;
            continue;
        }
        const Sequence sequence = sequenceAt(bytes, at);
        if (sequence.length == 0 || !sequence.whole) {
            appendByteEscape(out, "\\x", byte);
            ++at;
            continue;
        }
        if (byte == 0xc2 && static_cast<std::uint8_t>(bytes[at + 1]) <= 0x9f) {
            appendByteEscape(out, "\\u00", static_cast<std::uint8_t>(bytes[at + 1]));
        } else {
            out.append(bytes.substr(at, sequence.length));
        }
        at += sequence.length;
    }
    return out;
}

std::size_t terminalSafeTextBoundary(std::string_view bytes) {
    // A sequence is at most four bytes long, so only the last three bytes can start an unfinished one.
    const std::size_t earliest = bytes.size() > 3 ? bytes.size() - 3 : 0;
    for (std::size_t at = earliest; at < bytes.size(); ++at) {
        const auto byte = static_cast<std::uint8_t>(bytes[at]);
        if (byte < 0xc2 || byte > 0xf4) continue;
        const Sequence sequence = sequenceAt(bytes, at);
        if (sequence.length != 0 && !sequence.whole) return at;
    }
    return bytes.size();
}

}  // namespace corvane::text
