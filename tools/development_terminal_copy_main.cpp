// Copies standard input to standard output line by line, each line made safe for a terminal
// (platform/text/terminal_text.hpp), and ends when standard input ends. The run command puts it
// between the terminal it holds and whatever runs as the user whose jobs it serves (the
// development core, the controller), so nothing those processes print can drive the terminal.
//
//   corvane-development-terminal-copy < OUTPUT-OF-ANOTHER-PROGRAM
//
// A backslash passes as it is: the actuator service escapes its own lines already (the same way),
// and a second escape of each backslash would turn the name of a file it names into one no file
// has. Every control character is still escaped, so nothing raw reaches the terminal; a backslash
// in a line of another program's may read as an escape it did not write, which is all it can do.
//
// Each line goes out in one write, so lines of several copies sharing a terminal stay whole. A
// last line without its newline gets one. Exit status 0 at the end of the input, 1 when either
// side fails (standard output gone included).
#include <unistd.h>

#include <cerrno>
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

bool writeEscaped(std::string_view bytes, bool endLine) {
    // Escaped between the backslashes, which no multi-byte character holds, and joined with them.
    std::string out;
    for (std::size_t start = 0;;) {
        const std::size_t backslash = bytes.find('\\', start);
        out += corvane::text::terminalSafeText(bytes.substr(start, backslash - start));
        if (backslash == std::string_view::npos) break;
        out += '\\';
        start = backslash + 1;
    }
    if (endLine) out += '\n';
    return corvane::writeFully(STDOUT_FILENO, out);
}

}  // namespace

int main() {
    corvane::prepareProcessAtStart();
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
            if (!writeEscaped(std::string_view(held).substr(start, end - start), true)) return 1;
        }
        held.erase(0, start);
        if (held.size() >= kLongestHeldLineBytes) {
            const std::size_t boundary = corvane::text::terminalSafeTextBoundary(held);
            if (!writeEscaped(std::string_view(held).substr(0, boundary), false)) return 1;
            held.erase(0, boundary);
        }
    }
    if (!held.empty() && !writeEscaped(held, true)) return 1;
    return 0;
}
