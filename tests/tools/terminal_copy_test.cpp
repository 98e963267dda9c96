#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace corvane
