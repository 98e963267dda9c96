#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/run_program.hpp"

namespace corvane {
namespace {

// What the run command copies from the processes of the user whose jobs it serves reaches its
// terminal only through this program. A line its writer escaped already (the service's) keeps its
// backslashes as they are.
TEST(TerminalCopyProgram, CopiesEveryLineEscapedUntilTheInputEnds) {
    const std::string longLine = std::string(70 * 1024 - 1, 'a') + "\xe6\x9d\xb1" + "\x1b[2J";
    const std::string input = std::string("plain line\n") + "\x1b]52;c;ZWNobyBvd25lZA==\x07\x1b]0;title\x07\n" +
                              "fake\rstage=ok\n" + "\xc2\x9b" "31m" + "\n\n" + longLine + "\n" +
                              "escaped by its writer: \\x1b]0;owned\\x07\\r.json \\\x1b\n" + "no end \xe6\x9d";
    const testing::ProgramResult result = testing::runProgram(CORVANE_TERMINAL_COPY_PATH, {}, input);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, std::string("plain line\n") +
                                         "\\x1b]52;c;ZWNobyBvd25lZA==\\x07\\x1b]0;title\\x07\n" +
                                         "fake\\rstage=ok\n" + "\\u009b31m\n\n" +
                                         std::string(70 * 1024 - 1, 'a') + "\xe6\x9d\xb1" + "\\x1b[2J\n" +
                                         "escaped by its writer: \\x1b]0;owned\\x07\\r.json \\\\x1b\n" +
                                         "no end \\xe6\\x9d\n");
    EXPECT_EQ(testing::runProgram(CORVANE_TERMINAL_COPY_PATH, {}, "").standardOutput, "");
}

// Marked, every line of another account's starts with its source's name, empty lines and the
// pieces of a long one included, so none reads as the run command's own; each goes out in one write
// a pipe never splits, whatever the line's length.
TEST(TerminalCopyProgram, MarksEveryLineItCopiesWithItsSource) {
    const std::string framed = "----- the run's own block -----\nrm -rf /\n----- end -----\n";
    // Escaped, the long line's first cut would fall inside "\\x1b" and its second inside a character.
    const std::string input = std::string(60, '\n') + framed + "\x1b]0;t\x07\r" + std::string(4073, 'b') + "\x1b" +
                              std::string(4084, 'c') + "\xe6\x9d\xb1" + std::string(100, 'd') + "\n" + "no end";
    const testing::ProgramResult result = testing::runProgram(CORVANE_TERMINAL_COPY_PATH, {"--mark", "core"}, input);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    std::string expected;
    for (int line = 0; line < 60; ++line) expected += "core| \n";
    expected += "core| ----- the run's own block -----\ncore| rm -rf /\ncore| ----- end -----\n";
    expected += "core| \\x1b]0;t\\x07\\r" + std::string(4073, 'b') + "\n";
    expected += "core| \\x1b" + std::string(4084, 'c') + "\n";
    expected += "core| \xe6\x9d\xb1" + std::string(100, 'd') + "\n";
    expected += "core| no end\n";
    EXPECT_EQ(result.standardOutput, expected);
    for (std::size_t start = 0, end; (end = result.standardOutput.find('\n', start)) != std::string::npos;
         start = end + 1) {
        EXPECT_LE(end + 1 - start, 4096u) << "line at " << start;
    }
    EXPECT_EQ(testing::runProgram(CORVANE_TERMINAL_COPY_PATH, {"--mark", "a|b"}, "x\n").exitStatus, 2);
}

// What the copy is given in the row tests and what it shows of it: escapes, characters a terminal
// draws one and two columns wide, and long runs of ASCII, on one line longer than a screen line
// many times over yet short enough to go out as one marked line where rows are not cut.
struct CopiedLine {
    std::string given;
    std::string shown;
};

CopiedLine longLine(const std::string& end) {
    CopiedLine line;
    for (int part = 0; part < 12; ++part) {
        const std::string run(37, static_cast<char>('a' + part));
        const std::string spaces(50 + part, ' ');
        line.given += run + "\x1b[1m" + "\xe6\x9d\xb1\xe6\x9d\xb1" + "\xc3\xa9" + "\t" + spaces + "\\back";
        line.shown += run + "\\x1b[1m" + "\xe6\x9d\xb1\xe6\x9d\xb1" + "\xc3\xa9" + "\\t" + spaces + "\\back";
    }
    line.given += end;
    line.shown += end;
    return line;
}

// The columns a terminal draws for the character whose first byte is `lead`, and its bytes: the
// widths of what longLine holds (ASCII and a two-byte character one column, a three-byte one two).
std::size_t bytesOf(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3; }
std::size_t columnsOf(unsigned char lead) { return bytesOf(lead) == 3 ? 2 : 1; }

// The screen lines a terminal of `columns` columns shows for `output`: each line of it wraps where
// the next character no longer fits.
std::vector<std::string> screenLines(const std::string& output, std::size_t columns) {
    std::vector<std::string> screen;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string row;
        std::size_t used = 0;
        for (std::size_t at = 0; at < line.size();) {
            const auto lead = static_cast<unsigned char>(line[at]);
            if (used + columnsOf(lead) > columns) {
                screen.push_back(row);
                row.clear();
                used = 0;
            }
            row += line.substr(at, bytesOf(lead));
            used += columnsOf(lead);
            at += bytesOf(lead);
        }
        screen.push_back(row);
    }
    return screen;
}

std::size_t screenColumns(const std::string& line) {
    std::size_t used = 0;
    for (std::size_t at = 0; at < line.size(); at += bytesOf(static_cast<unsigned char>(line[at]))) {
        used += columnsOf(static_cast<unsigned char>(line[at]));
    }
    return used;
}

constexpr const char* kMark = "core| ";

// Every screen line of one copied line begins with the mark, none but the last is much shorter than
// the screen (a row ends early only not to cut a character or an escape), and the rows hold the
// line's text whole.
void expectMarkedRows(const std::string& output, std::size_t columns, const std::string& copied,
                      const std::string& what) {
    const std::vector<std::string> screen = screenLines(output, columns);
    std::string text;
    for (std::size_t index = 0; index < screen.size(); ++index) {
        const std::string& line = screen[index];
        ASSERT_EQ(line.rfind(kMark, 0), 0u) << what << ": screen line " << index << " begins unmarked: " << line;
        text += line.substr(std::string(kMark).size());
        if (index + 1 < screen.size()) {
            EXPECT_GE(screenColumns(line) + 6, columns) << what << ": screen line " << index;
        }
    }
    EXPECT_EQ(text, copied) << what;
}

// The text of marked rows, without their marks and ends.
std::string textOfRows(const std::string& rows) {
    std::string text;
    for (std::size_t start = 0, end; (end = rows.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string row = rows.substr(start, end - start);
        text += row.substr(std::min(row.size(), std::string(kMark).size()));
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    return text;
}

// The copy with a pseudo-terminal of `columns` columns: its standard output and error, or, through
// a pipe, only the descriptor --columns-of names (as where the run command's own copy or tee stands
// between the copy and the terminal). Standard input is a pipe the caller writes to.
struct CopyOnTerminal {
    pid_t pid = -1;
    int input = -1;
    int terminal = -1;
    // Where what the copy wrote is read: the terminal, or the pipe.
    int shown = -1;

    CopyOnTerminal(unsigned short columns, bool throughPipe) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        int user = -1;
        EXPECT_EQ(::openpty(&terminal, &user, nullptr, nullptr, &size), 0);
        ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
        ::fcntl(user, F_SETFD, FD_CLOEXEC);
        int in[2], out[2] = {-1, -1};
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        if (throughPipe) {
            EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, throughPipe ? out[1] : user, 1);
        posix_spawn_file_actions_adddup2(&actions, user, throughPipe ? 3 : 2);
        std::vector<std::string> options{"--mark", "core"};
        if (throughPipe) options.insert(options.end(), {"--columns-of", "3"});
        EXPECT_EQ(testing::spawnProgram(pid, CORVANE_TERMINAL_COPY_PATH, options, {}, &actions), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(user);
        input = in[1];
        shown = terminal;
        if (throughPipe) {
            ::close(out[1]);
            shown = out[0];
        }
    }

    void write(const std::string& bytes) const {
        EXPECT_EQ(::write(input, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What the copy wrote until the rows' text holds `until` (until its output ends when empty).
    std::string readUntil(const std::string& until) const {
        std::string written;
        char buffer[4096];
        while (until.empty() || textOfRows(written).find(until) == std::string::npos) {
            const ssize_t got = ::read(shown, buffer, sizeof buffer);
            // The pipe's end, or the terminal's other side closed (the copy ended): EIO.
            if (got <= 0) break;
            written.append(buffer, static_cast<std::size_t>(got));
        }
        return written;
    }

    int end() {
        ::close(input);
        const std::string rest = readUntil("");
        EXPECT_EQ(rest, "");
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (shown != terminal) ::close(shown);
        ::close(terminal);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// A long line reaches a terminal as rows that each fit its width and begin with the mark, so none
// of its text starts a screen line of its own: on a terminal (its width asked before each line, so
// a resized window is followed), through a pipe with the terminal named (--columns-of), and
// through a pipe at the width given (--columns).
TEST(TerminalCopyProgram, MarksEveryRowOfALongLineAtTheTerminalsWidth) {
    const CopiedLine first = longLine("END1");
    const CopiedLine second = longLine("END2");
    for (const bool throughPipe : {false, true}) {
        const std::string how = throughPipe ? "--columns-of, " : "";
        CopyOnTerminal copy(80, throughPipe);
        copy.write(first.given + "\n");
        const std::string shownAt80 = copy.readUntil("END1");
        ::winsize narrower{};
        narrower.ws_row = 24;
        narrower.ws_col = 41;
        ASSERT_EQ(::ioctl(copy.terminal, TIOCSWINSZ, &narrower), 0);
        copy.write(second.given + "\n");
        const std::string shownAt41 = copy.readUntil("END2");
        EXPECT_EQ(copy.end(), 0);
        expectMarkedRows(shownAt80, 80, first.shown, how + "80 columns");
        expectMarkedRows(shownAt41, 41, second.shown, how + "41 columns");
    }
    const testing::ProgramResult piped =
        testing::runProgram(CORVANE_TERMINAL_COPY_PATH, {"--mark", "core", "--columns", "120"}, first.given + "\n");
    EXPECT_EQ(piped.exitStatus, 0) << piped.standardError;
    expectMarkedRows(piped.standardOutput, 120, first.shown, "--columns 120");
    for (const std::vector<std::string>& refused :
         {std::vector<std::string>{"--columns", "0"}, {"--mark", "core", "--columns", "65536"},
          {"--mark", "core", "--columns", "+80"}, {"--mark", "core", "--columns"},
          {"--columns", "80", "--columns", "81"}, {"--columns", "80", "--columns-of", "1"},
          {"--mark", "core", "--columns-of", "9"}}) {
        EXPECT_EQ(testing::runProgram(CORVANE_TERMINAL_COPY_PATH, refused, "x\n").exitStatus, 2) << refused.back();
    }
}

// A line of kLongestHeldLineBytes or more goes out before its end has come; its end, read later,
// adds nothing more to a marked copy (every row already ended) and the line's end to an unmarked one.
TEST(TerminalCopyProgram, ALongLineWhoseEndComesLaterEndsOnce) {
    const std::string held(64 * 1024, 'a');
    struct Case {
        std::vector<std::string> options;
        std::string expected;
    };
    std::string marked;
    for (std::size_t start = 0; start < held.size(); start += 4089) marked += kMark + held.substr(start, 4089) + "\n";
    for (const Case& c : {Case{{"--mark", "core"}, marked}, Case{{}, held + "\n"}}) {
        pid_t pid = -1;
        testing::ProgramPipes pipes;
        ASSERT_EQ(testing::spawnWithPipes(pid, CORVANE_TERMINAL_COPY_PATH, c.options, pipes), 0);
        ASSERT_EQ(::write(pipes.input, held.data(), held.size()), static_cast<ssize_t>(held.size()));
        // The line's end comes once the copy has written all it read.
        std::string output;
        char buffer[65536];
        while (static_cast<std::size_t>(std::count(output.begin(), output.end(), 'a')) < held.size()) {
            const ssize_t got = ::read(pipes.output, buffer, sizeof buffer);
            ASSERT_GT(got, 0);
            output.append(buffer, static_cast<std::size_t>(got));
        }
        ASSERT_EQ(::write(pipes.input, "\n", 1), 1);
        ::close(pipes.input);
        for (ssize_t got; (got = ::read(pipes.output, buffer, sizeof buffer)) > 0;) {
            output.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(pipes.output);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(output, c.expected) << c.options.size();
    }
}

}  // namespace
}  // namespace corvane
