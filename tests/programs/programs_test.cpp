#include <gtest/gtest.h>

#include "actuator/service/actuator_service.hpp"
#include "platform/process/child_runner.hpp"
#include "tests/support/executable_memory_files.hpp"
#include "tests/support/run_program.hpp"

namespace corvane {
namespace {

TEST(ActuatorProgram, AnUnaddressedStartIsRefusedOnStandardError) {
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{}, {"--unknown"}, {"x", "--requester-runtime-pin-status"}}) {
        testing::ProgramResult result = testing::runProgram(CORVANE_ACTUATOR_PATH, arguments);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.standardError, "requester actuator requires an explicitly addressed runtime interface\n");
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

TEST(OtherPrograms, UnknownModesExitTwoSilently) {
    for (const char* path : {CORVANE_BROWSER_WORKER_PATH, CORVANE_CONTROLLER_PATH}) {
        testing::ProgramResult result = testing::runProgram(path, {"--unknown"});
        EXPECT_EQ(result.exitStatus, 2) << path;
        EXPECT_EQ(result.standardOutput, "") << path;
    }
}

}  // namespace
}  // namespace corvane
