// Copies standard input to standard output line by line, each line made safe for a terminal
// (platform/text/terminal_text.hpp), and ends when standard input ends. The run command puts it
// between its own output (a terminal, a pipe or a file alike) and whatever runs as the user whose
// jobs it serves (the development core, the controller, the service, the user's steps), so nothing
// those processes print can drive a terminal or pose as the run command's own lines.
//
//   corvane-development-terminal-copy [--mark SOURCE] < OUTPUT-OF-ANOTHER-PROGRAM
//
// With --mark, every line goes out as "SOURCE| " and the line: the run command's own lines never
// start so, so no line of another account's, however many empty lines precede it, reads as one of
// the run's. A marked line goes out in one write of at most kAtomicLineBytes, which no other writer
// to the same pipe or terminal can split; a longer line goes out as several marked lines. Without
// --mark a line goes out whole, in one write, and a line longer than kLongestHeldLineBytes in
// pieces without a line end (the run command's own output, which it escapes as well).
//
// A backslash passes as it is: the actuator service escapes its own lines already (the same way),
// and a second escape of each backslash would turn the name of a file it names into one no file
// has. Every control character is still escaped, so nothing raw reaches the output; a backslash
// in a line of another program's may read as an escape it did not write, which is all it can do.
//
// A last line without its newline gets one. Exit status 0 at the end of the input, 1 when either
// side fails (standard output gone included), 2 for a usage error.
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/output_writes.hpp"
#include "common/program_start.hpp"
#include "platform/text/terminal_text.hpp"

namespace {

// A line longer than this goes out in pieces of about this size (cut between characters), so a
// writer that never ends its line cannot make the copy hold an unbounded amount of it.
constexpr std::size_t kLongestHeldLineBytes = 64 * 1024;
constexpr std::size_t kReadChunkBytes = 16 * 1024;
// A write to a pipe of at most this many bytes is never interleaved with another writer's (a
// terminal takes any one write whole): a marked line is never longer.
constexpr std::size_t kAtomicLineBytes = PIPE_BUF;
// The longest escape the text can hold ("\u009b"): a marked line is not cut inside one.
constexpr std::size_t kLongestEscapeBytes = 6;
// What follows the source's name at the start of every marked line.
constexpr std::string_view kMarkEnd = "| ";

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

// How much of escaped `text` (longer than `room`) one marked line takes: at most `room`, cut
// neither inside a character nor inside an escape.
std::size_t markedPieceLength(std::string_view text, std::size_t room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    const std::size_t escape = text.rfind('\\', cut > 0 ? cut - 1 : 0);
    if (escape != std::string_view::npos && cut - escape < kLongestEscapeBytes && escape > 0) cut = escape;
    return cut > 0 ? cut : room;
}

bool writeLine(std::string_view bytes, bool endLine, const std::string& mark) {
    const std::string text = escaped(bytes);
    if (mark.empty()) return corvane::writeFully(STDOUT_FILENO, endLine ? text + '\n' : text);
    const std::size_t room = kAtomicLineBytes - mark.size() - 1;
    std::string_view rest = text;
    do {
        const std::size_t length = rest.size() <= room ? rest.size() : markedPieceLength(rest, room);
        if (!corvane::writeFully(STDOUT_FILENO, mark + std::string(rest.substr(0, length)) + '\n')) return false;
        rest.remove_prefix(length);
    } while (!rest.empty());
    return true;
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

}  // namespace

int main(int argc, char** argv) {
    corvane::prepareProcessAtStart();
    // Whatever else the shell that started the copy held (the run's lock, the ends of the other
    // copies' pipes) is not the copy's to keep open: another copy ends only once its writers have.
    ::syscall(SYS_close_range, 3, ~0U, 0);
    std::string mark;
    if (argc == 3 && std::strcmp(argv[1], "--mark") == 0 && validSource(argv[2])) {
        mark = std::string(argv[2]) + std::string(kMarkEnd);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: corvane-development-terminal-copy [--mark SOURCE]\n");
        return 2;
    }
    std::string held;
    char chunk[kReadChunkBytes];
    for (;;) {
        const ssize_t count = read(STDIN_FILENO, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return 1;
        if (count == 0) break;
        held.append(chunk, static_cast<std::size_t>(count));
        std::size_t start = 0;
        for (std::size_t end; (end = held.find('\n', start)) != std::string::npos; start = end + 1) {
            if (!writeLine(std::string_view(held).substr(start, end - start), true, mark)) return 1;
        }
        held.erase(0, start);
        if (held.size() >= kLongestHeldLineBytes) {
            const std::size_t boundary = corvane::text::terminalSafeTextBoundary(held);
            if (!writeLine(std::string_view(held).substr(0, boundary), false, mark)) return 1;
            held.erase(0, boundary);
        }
    }
    if (!held.empty() && !writeLine(held, true, mark)) return 1;
    return 0;
}
