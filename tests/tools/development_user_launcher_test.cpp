#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_program.hpp"

namespace corvane {
namespace {

// What the program started reports of itself: descriptor 3 (what it reads there, or that it is
// closed), its open descriptors, whether it leads a session of its own without a controlling
// terminal, its environment and its working directory.
constexpr const char* kSelfReport =
    "if read -r line <&3; then echo \"3: $line\"; else echo \"3: closed\"; fi 2>/dev/null\n"
    "ls /proc/$$/fd\n"
    "set -- $(sed 's/.*) //' /proc/$$/stat)\n"
    "[ \"$4\" = $$ ] && [ \"$5\" = 0 ] && echo 'own session, no terminal'\n"
    "env | sort\n"
    "pwd\n";

// The run command starts every process of the user through the launcher: whatever its caller
// holds (here the test's own descriptors, a pipe at 3, and its environment), the program gets 0-2,
// the descriptors named and nothing else, a session of its own and the variables named alone.
TEST(DevelopmentUserLauncher, TheProgramGetsWhatIsNamedAndNothingElse) {
    struct Case {
        std::vector<std::string> options;
        std::string expected;
    };
    const std::string rest = "own session, no terminal\nMARKER=named\nPATH=/usr/bin:/bin\nPWD=/\n/\n";
    const std::vector<Case> cases{
        {{"--keep-descriptor", "3"}, "3: kept\n0\n1\n2\n3\n" + rest},
        {{}, "3: closed\n0\n1\n2\n" + rest},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.options;
        for (const std::string word : {"MARKER=named", "PATH=/usr/bin:/bin", "--", "/bin/sh", "-c"}) {
            arguments.push_back(word);
        }
        arguments.push_back(kSelfReport);
        const testing::ProgramResult result =
            testing::runProgram(CORVANE_DEVELOPMENT_USER_LAUNCHER_PATH, arguments, "", {{"CALLERS_OWN", "held"}},
                                testing::InheritedPipe{3, "kept\n"});
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, c.expected) << c.options.size();
    }
}

// With --wait (and wherever the caller made it lead a process group, as an interactive shell does
// its coprocess), the launcher stays the program's parent: the pid its caller knows ends the
// program's whole session when signalled, and the launcher exits as a signal ended it.
TEST(DevelopmentUserLauncher, ASignalToTheWaitingLauncherEndsTheProgramsSession) {
    // The program's child, orphaned when the program ends, is this test's to collect.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    pid_t launcher = -1;
    testing::ProgramPipes pipes;
    ASSERT_EQ(testing::spawnWithPipes(launcher, CORVANE_DEVELOPMENT_USER_LAUNCHER_PATH,
                                      {"--wait", "PATH=/usr/bin:/bin", "--", "/bin/sh", "-c",
                                       "sleep 1000 & echo $!; wait"},
                                      pipes),
              0);
    close(pipes.input);
    std::string line;
    char byte = 0;
    while (read(pipes.output, &byte, 1) == 1 && byte != '\n') line += byte;
    close(pipes.output);
    const pid_t sleeper = static_cast<pid_t>(std::stol(line));
    ASSERT_EQ(kill(launcher, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    // The signal reached the program's child too (else this wait would not end).
    ASSERT_EQ(waitpid(sleeper, &status, 0), sleeper);
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace corvane
