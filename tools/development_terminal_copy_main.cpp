// Copies standard input to standard output line by line, each line made safe for a terminal
// (platform/text/terminal_text.hpp), and ends when standard input ends. The run command puts it
// between its own output (a terminal, a pipe or a file alike) and whatever runs as the user whose
// jobs it serves (the development core, the controller, the service, the user's steps), so nothing
// those processes print can drive a terminal or pose as the run command's own lines.
//
//   corvane-development-terminal-copy [--mark SOURCE] [--columns N | --columns-of FD]
//                                     < OUTPUT-OF-ANOTHER-PROGRAM
//
// With --mark, every row goes out as "SOURCE| " and the row's text: the run command's own lines
// never start so, so no line of another account's, however many empty lines precede it, reads as
// one of the run's. A row is what a terminal shows on one screen line: where the output reaches a
// terminal, a line is cut into rows that fit its width, so a long line never wraps and no screen
// line begins with another account's text unmarked. The width is the terminal's on standard
// output, or, where the output reaches a terminal through another program (a pipe to the run
// command's own copy, to tee), the terminal's on descriptor FD (--columns-of, kept open for this),
// asked of it before each line, so a resized window is followed; or N columns (--columns). An FD
// that is not a terminal gives no width. Without a width a row is a line. Rows of one line go out
// together in writes of at most kAtomicLineBytes, which no other writer to the same pipe or
// terminal can split, so a row is never longer; a longer line goes out as several rows. Without
// --mark a line goes out whole, in one write, and a line longer than kLongestHeldLineBytes in
// pieces without a line end (the run command's own output, which it escapes as well); a width
// changes nothing there.
//
// A row's width is counted in the columns a terminal draws: after escaping, the text is printable
// ASCII (one column each) and well-formed UTF-8, whose characters count as wcwidth says under
// C.UTF-8, at least one column each (a combining mark drawn alone takes one) and two for one it
// does not know; without that locale every character beyond ASCII counts two. Counting too many
// only makes rows shorter.
//
// A backslash passes as it is: the actuator service escapes its own lines already (the same way),
// and a second escape of each backslash would turn the name of a file it names into one no file
// has. Every control character is still escaped, so nothing raw reaches the output; a backslash
// in a line of another program's may read as an escape it did not write, which is all it can do.
//
// A last line without its newline gets one. Exit status 0 at the end of the input, 1 when either
// side fails (standard output gone included), 2 for a usage error.
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

#include "common/output_writes.hpp"
#include "tools/option_number.hpp"
#include "common/program_start.hpp"
#include "platform/text/terminal_text.hpp"

namespace {

// A line longer than this goes out in pieces of about this size (cut between characters), so a
// writer that never ends its line cannot make the copy hold an unbounded amount of it.
constexpr std::size_t kLongestHeldLineBytes = 64 * 1024;
constexpr std::size_t kReadChunkBytes = 16 * 1024;
// A write to a pipe of at most this many bytes is never interleaved with another writer's (a
// terminal takes any one write whole): a marked row is never longer.
constexpr std::size_t kAtomicLineBytes = PIPE_BUF;
// The longest escape the text can hold ("\u009b"): a row is not cut inside one.
constexpr std::size_t kLongestEscapeBytes = 6;
// What follows the source's name at the start of every marked row.
constexpr std::string_view kMarkEnd = "| ";
// The widest --columns taken: what a terminal's size can say (an unsigned short).
constexpr long kMostColumns = 65535;
// The width taken for a terminal that says none (a pseudo-terminal nobody sized): the narrowest
// a terminal commonly has, so the rows fit whatever it is.
constexpr std::size_t kUnsizedTerminalColumns = 80;
// Columns a character beyond ASCII counts when its width is not known: the most a terminal draws.
constexpr std::size_t kWidestCharacterColumns = 2;
// "No width": rows are cut by bytes alone.
constexpr std::size_t kUnboundedColumns = static_cast<std::size_t>(-1);

// The bytes escaped between the backslashes, which no multi-byte character holds, and joined with
// them.
std::string escaped(std::string_view bytes) {
    std::string out;
    for (std::size_t start = 0;;) {
        const std::size_t backslash = bytes.find('\\', start);
        out += corvane::text::terminalSafeText(bytes.substr(start, backslash - start));
        if (backslash == std::string_view::npos) break;
        out += '\\';
        start = backslash + 1;
    }
    return out;
}

// Whether wcwidth can be asked (C.UTF-8 taken for characters' widths).
bool gWidthsKnown = false;

// The bytes and the columns on a terminal of the character at the start of escaped `text`
// (printable ASCII or well-formed UTF-8, never empty).
struct Character {
    std::size_t bytes;
    std::size_t columns;
};

Character characterAt(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return {1, 1};
    const std::size_t bytes = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (!gWidthsKnown || bytes > text.size()) return {std::min(bytes, text.size()), kWidestCharacterColumns};
    char32_t point = lead & (bytes == 2 ? 0x1F : bytes == 3 ? 0x0F : 0x07);
    for (std::size_t index = 1; index < bytes; ++index) {
        point = (point << 6) | (static_cast<unsigned char>(text[index]) & 0x3F);
    }
    const int width = ::wcwidth(static_cast<wchar_t>(point));
    if (width < 0) return {bytes, kWidestCharacterColumns};
    return {bytes, std::min<std::size_t>(std::max(width, 1), kWidestCharacterColumns)};
}

// How much of escaped `text` one row takes: at most `columns` columns and `bytes` bytes, cut
// neither inside a character nor inside an escape; at least one character.
std::size_t rowLength(std::string_view text, std::size_t columns, std::size_t bytes) {
    std::size_t cut = 0;
    std::size_t used = 0;
    while (cut < text.size()) {
        const Character next = characterAt(text.substr(cut));
        if (cut > 0 && (used + next.columns > columns || cut + next.bytes > bytes)) break;
        cut += next.bytes;
        used += next.columns;
    }
    if (cut == text.size()) return cut;
    const std::size_t escape = text.rfind('\\', cut - 1);
    if (escape != std::string_view::npos && cut - escape < kLongestEscapeBytes && escape > 0) cut = escape;
    return cut;
}

// Where the copy's rows go and how wide they may be.
struct Output {
    std::string mark;
    // --columns, else 0.
    std::size_t columnsGiven = 0;
    // The terminal whose width rows take (standard output's, --columns-of's), else -1.
    int terminal = -1;

    // The columns a row may take now, the mark's included.
    std::size_t columns() const {
        if (columnsGiven > 0) return columnsGiven;
        if (terminal < 0) return kUnboundedColumns;
        winsize size{};
        if (::ioctl(terminal, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kUnsizedTerminalColumns;
        return size.ws_col;
    }
};

bool writeLine(std::string_view bytes, bool endLine, const Output& output) {
    const std::string text = escaped(bytes);
    const std::string& mark = output.mark;
    if (mark.empty()) return corvane::writeFully(STDOUT_FILENO, endLine ? text + '\n' : text);
    // The mark is ASCII: its bytes are its columns. A terminal narrower than the mark and one
    // column cannot show a row unwrapped; its rows hold one character.
    const std::size_t columns = output.columns();
    const std::size_t textColumns = columns == kUnboundedColumns ? columns
                                    : columns > mark.size()     ? columns - mark.size()
                                                                : 1;
    const std::size_t textBytes = kAtomicLineBytes - mark.size() - 1;
    std::string rows;
    std::string_view rest = text;
    do {
        const std::size_t length = rowLength(rest, textColumns, textBytes);
        std::string row = mark + std::string(rest.substr(0, length)) + '\n';
        if (rows.size() + row.size() > kAtomicLineBytes) {
            if (!corvane::writeFully(STDOUT_FILENO, rows)) return false;
            rows.clear();
        }
        rows += row;
        rest.remove_prefix(length);
    } while (!rest.empty());
    return corvane::writeFully(STDOUT_FILENO, rows);
}

// A source's name (a user's among them): letters, digits, "-", "_" and ".", short enough to leave a
// marked line room.
bool validSource(std::string_view source) {
    constexpr std::size_t kLongestSourceBytes = 32;
    if (source.empty() || source.size() > kLongestSourceBytes) return false;
    for (const char character : source) {
        if (!(std::isalnum(static_cast<unsigned char>(character)) || character == '-' || character == '_' ||
              character == '.')) {
            return false;
        }
    }
    return true;
}

// A number of an option (tools/option_number.hpp), `least` to `most`; else -1.
long numberFrom(std::string_view text, long least, long most) {
    return static_cast<long>(corvane::tools::optionNumber(text, least, most).value_or(-1));
}

}  // namespace

int main(int argc, char** argv) {
    corvane::prepareProcessAtStart();
    Output output;
    // --columns-of's descriptor, else -1.
    long widthOf = -1;
    bool usable = true;
    for (int index = 1; index < argc && usable; index += 2) {
        const std::string_view option = argv[index];
        const char* value = index + 1 < argc ? argv[index + 1] : nullptr;
        const bool widthGiven = output.columnsGiven > 0 || widthOf >= 0;
        if (option == "--mark" && value != nullptr && output.mark.empty() && validSource(value)) {
            output.mark = std::string(value) + std::string(kMarkEnd);
        } else if (option == "--columns" && value != nullptr && !widthGiven) {
            const long columns = numberFrom(value, 1, kMostColumns);
            output.columnsGiven = columns > 0 ? static_cast<std::size_t>(columns) : 0;
            usable = columns > 0;
        } else if (option == "--columns-of" && value != nullptr && !widthGiven) {
            widthOf = numberFrom(value, 0, INT_MAX);
            usable = widthOf >= 0 && ::fcntl(static_cast<int>(widthOf), F_GETFD) >= 0;
        } else {
            usable = false;
        }
    }
    if (!usable) {
        std::fprintf(stderr,
                     "usage: corvane-development-terminal-copy [--mark SOURCE] [--columns N | --columns-of FD]\n");
        return 2;
    }
    // Whatever else the shell that started the copy held (the run's lock, the ends of the other
    // copies' pipes) is not the copy's to keep open: another copy ends only once its writers have.
    // The terminal named for its width alone stays.
    constexpr long kFirstInherited = 3;
    if (widthOf < kFirstInherited) {
        ::syscall(SYS_close_range, 3U, ~0U, 0);
    } else {
        const auto kept = static_cast<unsigned>(widthOf);
        if (widthOf > kFirstInherited) ::syscall(SYS_close_range, 3U, kept - 1, 0);
        ::syscall(SYS_close_range, kept + 1, ~0U, 0);
    }
    const int terminal = widthOf >= 0 ? static_cast<int>(widthOf) : STDOUT_FILENO;
    if (::isatty(terminal) == 1) output.terminal = terminal;
    // Characters' widths as the terminal draws them; the environment's locale is not asked.
    gWidthsKnown = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    std::string held;
    // A marked piece of a line went out without the line's end, which every row has: the line's
    // end alone, when it comes, adds nothing.
    bool rowEnded = false;
    char chunk[kReadChunkBytes];
    for (;;) {
        const ssize_t count = read(STDIN_FILENO, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return 1;
        if (count == 0) break;
        held.append(chunk, static_cast<std::size_t>(count));
        std::size_t start = 0;
        for (std::size_t end; (end = held.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string_view line = std::string_view(held).substr(start, end - start);
            if (!(rowEnded && line.empty() && !output.mark.empty()) && !writeLine(line, true, output)) return 1;
            rowEnded = false;
        }
        held.erase(0, start);
        if (held.size() >= kLongestHeldLineBytes) {
            const std::size_t boundary = corvane::text::terminalSafeTextBoundary(held);
            if (!writeLine(std::string_view(held).substr(0, boundary), false, output)) return 1;
            held.erase(0, boundary);
            rowEnded = true;
        }
    }
    if (!held.empty() && !writeLine(held, true, output)) return 1;
    return 0;
}
