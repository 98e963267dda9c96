/*
 * Turns a Json value into compact text by walking it recursively and appending to one string that
 * the whole walk shares. writeValue picks the form by the value's type and passes text, keys and
 * doubles to the helpers before it. A value with no JSON form throws from the middle of the walk,
 * so the string may then hold a partial document, which neither entry point returns. writeJSON
 * lets the string grow as needed, while writeSecretJSON first measures the value with
 * writtenSizeBound, reserves that much, and wipes the string on success and on failure.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/corvane_error.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_secret_writer.hpp"

namespace corvane {

namespace {

[[noreturn]] void notRepresentable(const char* why) { throw CorvaneError(kJsonErrorDomain, static_cast<std::int64_t>(JsonErrorCode::notRepresentable), why); }

// Length of the valid UTF-8 sequence that starts at text[i], or 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    // Does no bounds check of its own: i must be inside the text, and continuation bytes are read
    // only after the length check below.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length;
    std::uint32_t codePoint;
    // c0 and c1 are left out because they could only begin overlong two-byte forms, so the
    // overlong test further down needs to look at lengths 3 and 4 alone.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        codePoint = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        codePoint = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, before its missing bytes would be
    // read.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: c3 a9 starts as 3, then 3 << 6 | 0x29 gives 0xe9.
        codePoint = codePoint << 6 | (byte(i + k) & 0x3f);
    }
    // The lead byte alone cannot rule these out: e0 80 80 decodes to 0, ed a0 80 to the surrogate
    // d800, and f4 90 80 80 to 110000, past the last code point.
    bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
    bool surrogate = codePoint >= 0xd800 && codePoint <= 0xdfff;
    if (overlong || surrogate || codePoint > 0x10ffff) return 0;
    return length;
}

// Bytes written as they are, in either slash spelling: printable ASCII other than the quote, the
// backslash and the slash. A run of them is copied in one piece.
constexpr std::array<bool, 256> plainTextBytes() {
    std::array<bool, 256> plain{};
    // The slash is left out so that it stops the run and reaches the switch in writeString, where
    // escapeSlashes decides its spelling.
    for (int byte = 0x20; byte < 0x80; ++byte) plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\' && byte != '/';
    return plain;
}
constexpr std::array<bool, 256> kPlainTextByte = plainTextBytes();

void writeString(std::string& out, std::string_view text, bool escapeSlashes) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t run = i;
        while (i < text.size() && kPlainTextByte[static_cast<unsigned char>(text[i])]) ++i;
        out.append(text.data() + run, i - run);
        // The run may have reached the end of the text, where there is no byte left to classify.
        if (i == text.size()) break;
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) notRepresentable("text is not valid UTF-8");
            // The whole sequence is copied and skipped at once, so the next round starts on a
            // character boundary and never on a continuation byte.
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '/':
                if (escapeSlashes) out += "\\/";
                else out.push_back('/');
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0x0f]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

// Shortest round-trip digits laid out the way ECMAScript's Number::toString lays them out, so an
// independent JavaScript side writes the same bytes.
void writeDouble(std::string& out, double value) {
    if (!std::isfinite(value)) notRepresentable("number is not finite");
    // Negative zero compares equal to zero too, so it loses its sign and is written as 0.
    if (value == 0) {
        out.push_back('0');
        return;
    }
    // The upper bound is strict because 2^63 itself does not fit std::int64_t and converting it
    // would be undefined; -2^63 does fit.
    if (std::trunc(value) == value && value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
        out += std::to_string(static_cast<std::int64_t>(value));
        return;
    }
    char buffer[64];
    // Without a precision, to_chars gives the fewest digits that read back to the same double, in
    // a form such as 1.5e-04.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    if (scientific.front() == '-') {
        out.push_back('-');
        scientific.remove_prefix(1);
    }
    std::size_t ePosition = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, ePosition)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = std::atoi(std::string(scientific.substr(ePosition + 1)).c_str());
    int k = static_cast<int>(digits.size());
    // n is where the decimal point falls, counted from the first digit: 1.5e-04 has digits 15, k =
    // 2, exponent -4 and n = -3.
    int n = exponent + 1;
    // Only integral values outside the 64-bit range get here: 2^63 has 16 shortest digits and n =
    // 19, so three zeros are added, giving 9223372036854776000.
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        // The point falls inside the digits: 12.5 has digits 125 and n = 2.
        out += digits.substr(0, static_cast<std::size_t>(n));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        // With digits 15 and n = -3, three zeros follow the point, giving 0.00015.
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        // Very large or very small values keep an exponent, with a sign and no padding: 1e21 has n
        // = 22 and becomes 1e+21, while 1e-7 has n = -6 and becomes 1e-7.
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out.push_back(n - 1 >= 0 ? '+' : '-');
        out += std::to_string(std::abs(n - 1));
    }
}

void writeTypedDouble(std::string& out, double value) {
    // The check must come first, because the library's dump writes a non-finite number as null
    // instead of failing.
    if (!std::isfinite(value)) notRepresentable("number is not finite");
    out += Json(value).dump();
}

void writeValue(std::string& out, const Json& value, const JsonWriteOptions& options) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
        // Kept apart from the signed case, since a value above the signed maximum, such as
        // 18446744073709551615, would come out negative through std::int64_t.
        case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
        case Json::value_t::number_float:
            if (options.doublesKeepTheirType) {
                writeTypedDouble(out, value.get<double>());
            } else {
                writeDouble(out, value.get<double>());
            }
            break;
        case Json::value_t::string: writeString(out, value.get_ref<const std::string&>(), options.escapeSlashes); break;
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const Json& element : value) {
                if (!first) out.push_back(',');
                first = false;
                writeValue(out, element, options);
            }
            out.push_back(']');
            break;
        }
        case Json::value_t::object: {
            // The object's map is ordered by std::string comparison: byte order of the UTF-8,
            // which is code-point order.
            out.push_back('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                writeString(out, it.key(), options.escapeSlashes);
                out.push_back(':');
                writeValue(out, it.value(), options);
            }
            out.push_back('}');
            break;
        }
        // No break is needed here or below, as notRepresentable does not return.
        case Json::value_t::binary: notRepresentable("binary data is not JSON");
        case Json::value_t::discarded: notRepresentable("discarded value is not JSON");
    }
}

// No fewer bytes than the writer produces for the value: a text byte takes at most six ("\u00xx"),
// a number at most 32.
std::size_t writtenSizeBound(const Json& value) {
    constexpr std::size_t kNumberBytes = 32;
    constexpr std::size_t kEscapedByteBytes = 6;
    switch (value.type()) {
        // The 2 is for the quotes; a two-byte text is counted as 14 even when it is written in 4.
        case Json::value_t::string: return 2 + kEscapedByteBytes * value.get_ref<const std::string&>().size();
        case Json::value_t::array: {
            std::size_t size = 2;
            // The extra byte is the comma, counted for the last element as well.
            for (const Json& element : value) size += 1 + writtenSizeBound(element);
            return size;
        }
        case Json::value_t::object: {
            std::size_t size = 2;
            for (auto it = value.begin(); it != value.end(); ++it) {
                // Two bytes for the key's quotes and two for the colon and comma, so {"a":true} is
                // counted as 2 + 4 + 6 + 32 = 44 for its 10 bytes.
                size += 2 + 2 + kEscapedByteBytes * it.key().size() + writtenSizeBound(it.value());
            }
            return size;
        }
        default: return kNumberBytes;
    }
}

}  // namespace

SecretBytes writeSecretJSON(const Json& value, JsonWriteOptions options) {
    std::string out;
    // Must come before the first append. If a change to the writer can produce longer output,
    // writtenSizeBound has to follow, or the string would reallocate and leave secret text in the
    // freed block.
    out.reserve(writtenSizeBound(value));
    try {
        writeValue(out, value, options);
    } catch (...) {
        // A failure midway has already put part of the document in the string, so it is wiped
        // before the exception goes on.
        secureWipe(out);
        throw;
    }
    // Built before the wipe below, which destroys the source text.
    SecretBytes written(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    secureWipe(out);
    return written;
}

std::string writeJSON(const Json& value, JsonWriteOptions options) {
    std::string out;
    writeValue(out, value, options);
    return out;
}

}  // namespace corvane
