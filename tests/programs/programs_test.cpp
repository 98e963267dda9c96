#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "actuator/service/actuator_service.hpp"
#include "platform/process/child_runner.hpp"
#include "tests/support/executable_memory_files.hpp"
#include "tests/support/run_program.hpp"

namespace corvane {
namespace {

// The fixed line comes first; then what was wrong, the option named as given (written out safe for
// a terminal), and every mode there is.
TEST(ActuatorProgram, AnUnaddressedStartIsRefusedOnStandardErrorNamingWhatWasWrongAndTheOptions) {
    const std::string options =
        "; the options, each alone:\n"
        "  --requester-actuator-xpc CONFIGURATION-PATH\n"
        "  --requester-maintenance-reset\n"
        "  --requester-runtime-rebind CANDIDATE-BUILD-DIRECTORY\n"
        "  --requester-runtime-pin-status\n"
        "  --requester-maintenance-absence-proof\n";
    const struct {
        std::vector<std::string> arguments;
        std::string wrong;
    } cases[] = {
        {{}, "no option was given"},
        {{"--requester-runtime-pin-stats"}, "unknown option \"--requester-runtime-pin-stats\""},
        {{"x", "--requester-runtime-pin-status"}, "unknown option \"x\""},
        {{"--requester-maintenance-reset", "now"}, "--requester-maintenance-reset takes no argument"},
        {{"--requester-runtime-rebind"}, "--requester-runtime-rebind takes one argument, CANDIDATE-BUILD-DIRECTORY"},
        {{"\x1b]0;title\x07\r--requester-runtime-pin-status"}, "unknown option \"\\x1b]0;title\\x07\\r--requester-runtime-pin-status\""},
    };
    for (const auto& one : cases) {
        testing::ProgramResult result = testing::runProgram(CORVANE_ACTUATOR_PATH, one.arguments);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.standardError,
                  "requester actuator requires an explicitly addressed runtime interface\n" + one.wrong + options);
        EXPECT_EQ(result.standardOutput, "");
    }
}

// On a host that forbids executing memory files no command can run: the service says so as it
// starts, before anything else can end the start (here the runtime's refusal of root).
TEST(ActuatorProgram, SaysAtItsStartWhenNoCommandCanRun) {
    const std::string notice = std::string(kCommandsCannotRunNotice) + process::kMemoryFilesNotExecutable + "\n";
    const std::optional<int> said = testing::withoutExecutableMemoryFiles([&] {
        const testing::ProgramResult result =
            testing::runProgram(CORVANE_ACTUATOR_PATH, {"--requester-actuator-xpc", "/nonexistent/actuator.json"});
        return result.standardError.find(notice) == std::string::npos ? 1 : 0;
    });
    if (!said) GTEST_SKIP() << "this kernel has no vm.memfd_noexec";
    EXPECT_EQ(*said, 0) << "no notice on standard error";
    // Where memory files run, nothing is said.
    const testing::ProgramResult result =
        testing::runProgram(CORVANE_ACTUATOR_PATH, {"--requester-actuator-xpc", "/nonexistent/actuator.json"});
    EXPECT_EQ(result.standardError.find(kCommandsCannotRunNotice), std::string::npos) << result.standardError;
}

// Under a stack limit too low for its work the service says so and ends at its start, before
// anything of its runs; at the least it needs it goes past that point (and ends later, here with
// a configuration that does not exist).
TEST(ActuatorProgram, AStackLimitTooLowIsSaidAtTheStart) {
    const auto startedUnder = [](std::size_t kibibytes) {
        return testing::runProgram("/bin/sh", {"-c", "ulimit -S -s " + std::to_string(kibibytes) + " && exec \"$0\" \"$@\"",
                                               CORVANE_ACTUATOR_PATH, "--requester-actuator-xpc", "/nonexistent/actuator.json"});
    };
    for (const std::size_t kibibytes : {64, 80, 512}) {
        const testing::ProgramResult result = startedUnder(kibibytes);
        EXPECT_EQ(result.exitStatus, kStackLimitTooLowStatus) << kibibytes << " KiB: " << result.standardError;
        EXPECT_EQ(result.standardError, std::string(kStackLimitTooLowLine) + std::to_string(kibibytes * 1024) +
                                            " bytes, it needs " + std::to_string(kServiceLeastStackBytes) + "\n");
    }
    const testing::ProgramResult result = startedUnder(kServiceLeastStackBytes / 1024);
    EXPECT_NE(result.exitStatus, kStackLimitTooLowStatus) << result.standardError;
    EXPECT_EQ(result.standardError.find(kStackLimitTooLowLine), std::string::npos) << result.standardError;
}

TEST(OtherPrograms, UnknownModesExitTwoSilently) {
    for (const char* path : {CORVANE_BROWSER_WORKER_PATH, CORVANE_CONTROLLER_PATH}) {
        testing::ProgramResult result = testing::runProgram(path, {"--unknown"});
        EXPECT_EQ(result.exitStatus, 2) << path;
        EXPECT_EQ(result.standardOutput, "") << path;
    }
}

// Started as root (which the runtime refuses), the service takes no cgroup for its own to clear: as
// root it may write any, the hierarchy's root among them, where on a hybrid host every process of
// the machine stands. A process beside it, in the same cgroup, lives on.
TEST(ActuatorProgram, StartedAsRootEndsNothingElseInItsCgroup) {
    ASSERT_EQ(::geteuid(), 0U);
    const pid_t beside = ::fork();
    ASSERT_GE(beside, 0);
    if (beside == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const testing::ProgramResult result =
        testing::runProgram(CORVANE_ACTUATOR_PATH, {"--requester-actuator-xpc", "/nonexistent/actuator.json"});
    EXPECT_NE(result.exitStatus, 0);
    int status = 0;
    const pid_t ended = ::waitpid(beside, &status, WNOHANG);
    EXPECT_EQ(ended, 0) << "the process beside the service ended: " << (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    ::kill(beside, SIGKILL);
    ::waitpid(beside, &status, 0);
}

}  // namespace
}  // namespace corvane
