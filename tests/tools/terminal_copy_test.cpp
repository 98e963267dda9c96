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

}  // namespace
}  // namespace corvane
