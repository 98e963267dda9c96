#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actuator/service/actuator_service.hpp"
#include "tests/support/run_program.hpp"

namespace corvane {
namespace {

// Every mode of the program, not the service's alone, refuses a stack it cannot run on with the
// line and the status the service gives, before any work of its own (a pin status died of SIGSEGV
// under 32 and 64 KiB, saying nothing); an argument vector that addresses no mode as well.
TEST(ActuatorProgram, EveryModeRefusesAStackTooSmallWithALine) {
    const std::vector<std::vector<std::string>> modes{
        {"--requester-actuator-xpc", "/nonexistent/actuator.json"},
        {"--requester-maintenance-reset"},
        {"--requester-runtime-rebind", "/nonexistent/build"},
        {"--requester-runtime-pin-status"},
        {"--requester-maintenance-absence-proof"},
    };
    for (const std::vector<std::string>& mode : modes) {
        for (const std::size_t kibibytes : {32, 64}) {
            SCOPED_TRACE(mode[0] + " under " + std::to_string(kibibytes) + " KiB");
            std::vector<std::string> arguments{"-c", "ulimit -S -s " + std::to_string(kibibytes) + " && exec \"$0\" \"$@\"",
                                               CORVANE_ACTUATOR_PATH};
            arguments.insert(arguments.end(), mode.begin(), mode.end());
            const testing::ProgramResult result = testing::runProgram("/bin/sh", arguments);
            EXPECT_EQ(result.exitStatus, kStackLimitTooLowStatus) << result.standardError;
            EXPECT_EQ(result.standardError, std::string(kStackLimitTooLowLine) + std::to_string(kibibytes * 1024) +
                                                " bytes, it needs " + std::to_string(kServiceLeastStackBytes) + "\n");
            EXPECT_EQ(result.standardOutput, "");
        }
    }
}

}  // namespace
}  // namespace corvane
