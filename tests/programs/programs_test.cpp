#include <gtest/gtest.h>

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

TEST(OtherPrograms, UnknownModesExitTwoSilently) {
    for (const char* path : {CORVANE_BROWSER_WORKER_PATH, CORVANE_CONTROLLER_PATH}) {
        testing::ProgramResult result = testing::runProgram(path, {"--unknown"});
        EXPECT_EQ(result.exitStatus, 2) << path;
        EXPECT_EQ(result.standardOutput, "") << path;
    }
}

}  // namespace
}  // namespace corvane
