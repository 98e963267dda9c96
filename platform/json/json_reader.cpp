#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <utility>

#include "platform/corvane_error.hpp"
#include "platform/json/json.hpp"

namespace corvane {

namespace {

struct Refused {};

// Bytes a string may hold as they are: printable ASCII other than the quote and the backslash.
// Everything else (a control, an escape, the closing quote, the lead byte of a multi-byte
// sequence) takes the slow path, so a long run of ordinary text is copied in one piece.
constexpr std::array<bool, 256> plainStringBytes() {
    std::array<bool, 256> plain{};
    for (int byte = 0x20; byte < 0x80; ++byte) plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
    return plain;
}
constexpr std::array<bool, 256> kPlainStringByte = plainStringBytes();

// Floating-point text is read in the C locale whatever the process's locale says.
double parsedDouble(const char* text) {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale ? ::strtod_l(text, nullptr, locale) : std::strtod(text, nullptr);
}

// A reader over one text. Recursion is bounded by kJsonMaximumDepth: a container opened at that
// depth refuses the text before its contents are read. The first refusal ends the reading.
//
// What it accepts is RFC 8259 JSON, exactly: an optional UTF-8 byte order mark, one value, white
// space around tokens. Strings are well-formed UTF-8 with escaped controls and paired surrogate
// escapes. An integer is an unsigned number when it has no sign and a signed one when it has, and
// a floating-point number when it does not fit either; a number that overflows a double is refused.
class StrictReader {
public:
    explicit StrictReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    Json readDocument() {
        skipByteOrderMark();
        Json root;
        readValue(root, 0);
        skipWhitespace();
        if (at_ != end_) throw Refused{};
        return root;
    }

private:
    void skipByteOrderMark() {
        if (at_ == end_ || static_cast<unsigned char>(*at_) != 0xEF) return;
        if (end_ - at_ < 3 || static_cast<unsigned char>(at_[1]) != 0xBB || static_cast<unsigned char>(at_[2]) != 0xBF) {
            throw Refused{};
        }
        at_ += 3;
    }

    void skipWhitespace() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    char next() {
        if (at_ == end_) throw Refused{};
        return *at_++;
    }

    void expectWord(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) throw Refused{};
        at_ += word.size();
    }

    void readValue(Json& out, int depth) {
        skipWhitespace();
        if (at_ == end_) throw Refused{};
        switch (*at_) {
            case '{':
                ++at_;
                readObject(out, depth);
                return;
            case '[':
                ++at_;
                readArray(out, depth);
                return;
            case '"': {
                ++at_;
                std::string text;
                readString(text);
                out = std::move(text);
                return;
            }
            case 't':
                expectWord("true");
                out = true;
                return;
            case 'f':
                expectWord("false");
                out = false;
                return;
            case 'n':
                expectWord("null");
                out = nullptr;
                return;
            default:
                readNumber(out);
        }
    }

    // The elements of a container whose opening byte was just read, up to `closer`: none, or
    // `readElement` for each, separated by commas. A container opened at kJsonMaximumDepth
    // refuses the text.
    template <typename ReadElement>
    void readElements(int depth, char closer, ReadElement readElement) {
        if (depth >= kJsonMaximumDepth) throw Refused{};
        skipWhitespace();
        if (at_ != end_ && *at_ == closer) {
            ++at_;
            return;
        }
        for (;;) {
            readElement();
            skipWhitespace();
            const char separator = next();
            if (separator == closer) return;
            if (separator != ',') throw Refused{};
        }
    }

    void readObject(Json& out, int depth) {
        out = Json::object();
        Json::object_t& members = out.get_ref<Json::object_t&>();
        readElements(depth, '}', [&] {
            skipWhitespace();
            if (next() != '"') throw Refused{};
            std::string name;
            readString(name);
            skipWhitespace();
            if (next() != ':') throw Refused{};
            // A repeated key refuses the whole text: a signed object must not mean two things.
            auto [member, added] = members.emplace(std::move(name), nullptr);
            if (!added) throw Refused{};
            readValue(member->second, depth + 1);
        });
    }

    void readArray(Json& out, int depth) {
        out = Json::array();
        Json::array_t& elements = out.get_ref<Json::array_t&>();
        readElements(depth, ']', [&] {
            elements.emplace_back();
            readValue(elements.back(), depth + 1);
        });
    }

    // After the opening quote; leaves the reader after the closing one.
    void readString(std::string& out) {
        for (;;) {
            const char* run = at_;
            while (at_ != end_ && kPlainStringByte[static_cast<unsigned char>(*at_)]) ++at_;
            out.append(run, at_);
            const unsigned char byte = static_cast<unsigned char>(next());
            if (byte == '"') return;
            if (byte == '\\') {
                readEscape(out);
            } else if (byte < 0x20) {
                throw Refused{};
            } else {
                readMultiByteSequence(byte, out);
            }
        }
    }

    unsigned readHexQuad() {
        unsigned value = 0;
        for (int digit = 0; digit < 4; ++digit) {
            const char c = next();
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                throw Refused{};
            }
        }
        return value;
    }

    void readEscape(std::string& out) {
        switch (next()) {
            case '"': out.push_back('"'); return;
            case '\\': out.push_back('\\'); return;
            case '/': out.push_back('/'); return;
            case 'b': out.push_back('\b'); return;
            case 'f': out.push_back('\f'); return;
            case 'n': out.push_back('\n'); return;
            case 'r': out.push_back('\r'); return;
            case 't': out.push_back('\t'); return;
            case 'u': break;
            default: throw Refused{};
        }
        unsigned codePoint = readHexQuad();
        if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) throw Refused{};
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
            if (next() != '\\' || next() != 'u') throw Refused{};
            const unsigned low = readHexQuad();
            if (low < 0xDC00 || low > 0xDFFF) throw Refused{};
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUTF8(codePoint, out);
    }

    static void appendUTF8(unsigned codePoint, std::string& out) {
        if (codePoint < 0x80) {
            out.push_back(static_cast<char>(codePoint));
        } else if (codePoint < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        } else if (codePoint < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        }
    }

    // A well-formed sequence (RFC 3629): no overlong form, no surrogate, nothing past U+10FFFF.
    void readMultiByteSequence(unsigned char lead, std::string& out) {
        unsigned char secondLow = 0x80, secondHigh = 0xBF;
        int continuations = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuations = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuations = 2;
            if (lead == 0xE0) secondLow = 0xA0;
            if (lead == 0xED) secondHigh = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuations = 3;
            if (lead == 0xF0) secondLow = 0x90;
            if (lead == 0xF4) secondHigh = 0x8F;
        } else {
            throw Refused{};
        }
        out.push_back(static_cast<char>(lead));
        for (int index = 0; index < continuations; ++index) {
            const unsigned char byte = static_cast<unsigned char>(next());
            const unsigned char low = index == 0 ? secondLow : 0x80;
            const unsigned char high = index == 0 ? secondHigh : 0xBF;
            if (byte < low || byte > high) throw Refused{};
            out.push_back(static_cast<char>(byte));
        }
    }

    void skipDigits() {
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    }

    void readNumber(Json& out) {
        const char* start = at_;
        const bool negative = *at_ == '-';
        if (negative) ++at_;
        const char first = next();
        if (first < '0' || first > '9') throw Refused{};
        if (first != '0') skipDigits();
        bool integral = true;
        if (at_ != end_ && *at_ == '.') {
            integral = false;
            ++at_;
            const char digit = next();
            if (digit < '0' || digit > '9') throw Refused{};
            skipDigits();
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            integral = false;
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            const char digit = next();
            if (digit < '0' || digit > '9') throw Refused{};
            skipDigits();
        }
        if (integral) {
            if (negative) {
                std::int64_t value = 0;
                if (std::from_chars(start, at_, value).ec == std::errc()) {
                    out = value;
                    return;
                }
            } else {
                std::uint64_t value = 0;
                if (std::from_chars(start, at_, value).ec == std::errc()) {
                    out = value;
                    return;
                }
            }
        }
        // A number text is short unless hostile; strtod needs it terminated.
        const std::string text(start, at_);
        const double value = parsedDouble(text.c_str());
        if (!std::isfinite(value)) throw Refused{};
        out = value;
    }

    const char* at_;
    const char* const end_;
};

}  // namespace

std::optional<Json> readJSON(std::string_view bytes) {
    try {
        return StrictReader(bytes).readDocument();
    } catch (const Refused&) {
        return std::nullopt;
    }
}

Json readJSONOrThrow(std::string_view bytes, bool allowFragments) {
    std::optional<Json> value = readJSON(bytes);
    if (!value) throw CorvaneError(kJsonErrorDomain, static_cast<std::int64_t>(JsonErrorCode::notJSON), "the data is not valid JSON");
    if (!allowFragments && !value->is_object() && !value->is_array()) {
        throw CorvaneError(kJsonErrorDomain, static_cast<std::int64_t>(JsonErrorCode::notJSON), "the JSON text is not an object or an array");
    }
    return std::move(*value);
}

}  // namespace corvane
