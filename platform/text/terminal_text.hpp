#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::text {

// The text as it may be shown on a terminal or written as one line of a log: nothing in it moves
// the cursor, sets a title or the clipboard, changes colours or starts a new line, whatever bytes
// it was given. Printable ASCII and well-formed UTF-8 above U+009F stay as they are (spaces and
// every script included), and so does everything a terminal draws as a character; the rest is
// written out as an escape a reader can still read:
//   "\"            as "\\", so an escape in the result always means an escaped byte;
//   tab, LF, CR    as "\t", "\n", "\r";
//   other bytes below 0x20, and DEL, as "\xHH" (ESC is "\x1b");
//   U+0080–U+009F  (C2 80–C2 9F, the 8-bit controls: CSI, OSC, …) as "\u0080"–"\u009f";
//   a byte that is not part of well-formed UTF-8 (a stray continuation byte, an overlong or
//                  surrogate form, a sequence cut short, anything above U+10FFFF) as "\xHH", one
//                  byte at a time, so a terminal reading 8-bit controls sees none either.
std::string terminalSafeText(std::string_view bytes);

// How much of `bytes` can be escaped now without cutting a character that the following bytes may
// complete: all of it, less a trailing lead byte and the continuation bytes after it when they are
// the start of a well-formed sequence that is not yet whole (at most three bytes held back). A
// copier that escapes a stream piece by piece escapes each piece up to here.
std::size_t terminalSafeTextBoundary(std::string_view bytes);

}  // namespace corvane::text
