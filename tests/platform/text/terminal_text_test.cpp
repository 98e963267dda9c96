#include <gtest/gtest.h>

#include <string>

#include "platform/text/terminal_text.hpp"

namespace corvane::text {
namespace {

struct Case {
    const char* what;
    std::string given;
    std::string shown;
};

TEST(TerminalText, EveryControlAndEveryByteOutsideUtf8IsWrittenOutAndTextStaysAsItIs) {
    const Case cases[] = {
        {"plain text", "stage=browser_not_admitted check=x reason=y", "stage=browser_not_admitted check=x reason=y"},
        {"empty", "", ""},
        {"every script and symbol", "Grüße, 東京 — ✓ 🔑 ﷽", "Grüße, 東京 — ✓ 🔑 ﷽"},
        {"the first characters past the 8-bit controls", "\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
        {"the last scalar", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"a backslash, so no escape can be forged", "a\\x1b\\", "a\\\\x1b\\\\"},
        {"line ends and tab", "one\ntwo\rthree\tfour", "one\\ntwo\\rthree\\tfour"},
        {"NUL and the other C0 controls", std::string("\x00\x01\x07\x08\x1f", 5), "\\x00\\x01\\x07\\x08\\x1f"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"title, clipboard and colour sequences",
         "\x1b]0;owned\x07\x1b]52;c;ZWNobyBvd25lZA==\x07\x1b[31mred\x1b[0m",
         "\\x1b]0;owned\\x07\\x1b]52;c;ZWNobyBvd25lZA==\\x07\\x1b[31mred\\x1b[0m"},
        {"C1 controls as UTF-8 (NEL, CSI, OSC, ST, APC)", "\xc2\x85\xc2\x9b" "2J\xc2\x9d" "0;t\xc2\x9c\xc2\x9f",
         "\\u0085\\u009b2J\\u009d0;t\\u009c\\u009f"},
        {"C1 range ends", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
        {"raw 8-bit controls (CSI, OSC) outside UTF-8", "\x9b" "31m\x9d" "0;t", "\\x9b31m\\x9d0;t"},
        {"an overlong ESC and an overlong CSI", "\xc0\x9b\xe0\x82\x9b", "\\xc0\\x9b\\xe0\\x82\\x9b"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80\xf5\x80", "\\xf4\\x90\\x80\\x80\\xf5\\x80"},
        {"a sequence cut short, then text", "\xe6\x9d" "A", "\\xe6\\x9dA"},
        {"a sequence cut short at the end", "A\xf0\x9f\x94", "A\\xf0\\x9f\\x94"},
        {"a lead byte before a C1 control", "\xe6\xc2\x9b", "\\xe6\\u009b"},
    };
    for (const Case& one : cases) EXPECT_EQ(terminalSafeText(one.given), one.shown) << one.what;
}

TEST(TerminalText, APieceIsCutOnlyBeforeACharacterTheNextBytesMayComplete) {
    const struct {
        std::string bytes;
        std::size_t boundary;
    } cases[] = {
        {"", 0},
        {"plain", 5},
        {"ab\xe6\x9d\xb1", 5},       // whole
        {"ab\xe6\x9d", 2},           // may go on
        {"ab\xf0", 2},               // may go on
        {"ab\xf0\x9f\x94", 2},       // may go on
        {"ab\xc2", 2},               // may go on (a C1 control or not)
        {"ab\xe6\x41", 4},           // can no longer be whole: escaped now
        {"ab\xed\xa0", 4},           // a surrogate's start: never whole
        {"ab\x9d", 3},               // a stray continuation byte
        {"ab\xf0\x9f\x94\xa5", 6},   // whole
    };
    for (const auto& one : cases) EXPECT_EQ(terminalSafeTextBoundary(one.bytes), one.boundary) << terminalSafeText(one.bytes);
    // Escaping a stream piece by piece at the boundaries gives what escaping it whole gives.
    const std::string stream = "x\xe6\x9d\xb1\xc2\x9b\xf0\x9f\x94\xa5\x1b\xff";
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        const std::string first = stream.substr(0, cut);
        const std::size_t boundary = terminalSafeTextBoundary(first);
        EXPECT_EQ(terminalSafeText(first.substr(0, boundary)) + terminalSafeText(stream.substr(boundary)),
                  terminalSafeText(stream))
            << cut;
    }
}

}  // namespace
}  // namespace corvane::text
