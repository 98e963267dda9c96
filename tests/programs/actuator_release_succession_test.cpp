#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "actuator/foundation/record_utilities.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/runtime_build.hpp"
#include "tests/support/runtime_custody.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/skip_when_root.hpp"

// The runtime rebind run by a release build: only a release test actuator (its compiled-in pins are
// the release-signed fixture components) measures itself inside a release distribution, so the
// succession rules between release builds are seen here from the program's side.
namespace corvane {
namespace {

using testing::CarrierPlacement;
using testing::RuntimeBuild;
using testing::RuntimeBuildOptions;

constexpr std::int64_t kRunningSequence = 7;

std::string refusal(const std::string& reasonCode) {
    return "{\"authorized\":false,\"reason_code\":\"" + reasonCode + "\",\"retryable\":false,\"status\":\"refused\"}\n";
}

class ActuatorReleaseSuccession : public ::testing::Test {
protected:
    // A release build installed the way the actuator runs: carrier two levels above its directory,
    // with `actuatorPath`'s program as its actuator.
    static std::unique_ptr<RuntimeBuild> runningRelease(const std::string& actuatorPath) {
        RuntimeBuildOptions options;
        options.channel = "release";
        options.releaseSequence = kRunningSequence;
        options.placement = CarrierPlacement::twoLevelsAbove;
        options.actuatorSource = testing::readTextFile(actuatorPath);
        return std::make_unique<RuntimeBuild>(options);
    }

    // A build of that channel and sequence staged beside the running one, under the name of its
    // runtime digest as a staged build must be; gives its directory.
    static std::string stageSibling(const RuntimeBuild& running, const std::string& channel, std::int64_t sequence) {
        RuntimeBuildOptions options;
        options.channel = channel;
        options.releaseSequence = sequence;
        RuntimeBuild staged(options);
        staged.moveBuildDirectory(running.buildsDirectory() + "/" + textField(staged.receipt(), "runtime_digest"));
        return staged.buildDirectory();
    }

    static testing::ProgramResult run(const RuntimeBuild& build, const std::vector<std::string>& arguments) {
        return testing::runProgram(build.componentPath("corvane-requester-actuator"), arguments);
    }

    testing::TemporaryHome home_;
};

TEST_F(ActuatorReleaseSuccession, OnlyTheReleaseActuatorMeasuresItselfInAReleaseBuild) {
    SKIP_WHEN_ROOT();
    // Without a record the rebind answers "not_enrolled", but only after the running build has
    // measured itself; the test build's own actuator pins the development components and cannot.
    auto release = runningRelease(CORVANE_RELEASE_ACTUATOR_PATH);
    testing::ProgramResult measured = run(*release, {"--requester-runtime-rebind", release->buildDirectory()});
    EXPECT_EQ(measured.standardOutput, "{\"authorized\":true,\"status\":\"not_enrolled\"}\n") << measured.standardError;
    EXPECT_EQ(measured.exitStatus, 0);

    auto development = runningRelease(CORVANE_ACTUATOR_PATH);
    testing::ProgramResult unmeasured =
        run(*development, {"--requester-runtime-rebind", development->buildDirectory()});
    EXPECT_EQ(unmeasured.standardOutput, refusal("runtime_rebind_incumbent_not_pinned"));
    EXPECT_EQ(unmeasured.exitStatus, 2);
}

TEST_F(ActuatorReleaseSuccession, SuccessorsOfAPinnedReleaseBuild) {
    SKIP_WHEN_ROOT();
    auto running = runningRelease(CORVANE_RELEASE_ACTUATOR_PATH);
    testing::storeActiveRecordPinning(testing::measuredStagedBuild(running->buildDirectory(), running->carrierPath()));
    auto pinState = [&] { return run(*running, {"--requester-runtime-pin-status"}).standardOutput; };
    ASSERT_EQ(pinState(), "{\"authorized\":true,\"state\":\"active\"}\n");

    // Each refusal leaves the running build pinned, so the next candidate meets the same record.
    struct Refused {
        std::string channel;
        std::int64_t sequence;
        std::string reasonCode;
    };
    for (const Refused& c : {Refused{"release", kRunningSequence, "runtime_rebind_release_rollback_refused"},
                             Refused{"release", kRunningSequence - 1, "runtime_rebind_release_rollback_refused"},
                             Refused{"development", 0, "runtime_rebind_channel_downgrade_refused"}}) {
        SCOPED_TRACE(c.channel + " " + std::to_string(c.sequence));
        const std::string candidate = stageSibling(*running, c.channel, c.sequence);
        testing::ProgramResult rebind = run(*running, {"--requester-runtime-rebind", candidate});
        EXPECT_EQ(rebind.standardOutput, refusal(c.reasonCode)) << rebind.standardError;
        EXPECT_EQ(rebind.exitStatus, 2);
        EXPECT_EQ(pinState(), "{\"authorized\":true,\"state\":\"active\"}\n");
    }

    // A later release moves the pin to the staged build.
    const std::string successor = stageSibling(*running, "release", kRunningSequence + 1);
    testing::ProgramResult rebind = run(*running, {"--requester-runtime-rebind", successor});
    EXPECT_EQ(rebind.standardOutput, "{\"authorized\":true,\"status\":\"rebound\"}\n") << rebind.standardError;
    EXPECT_EQ(rebind.exitStatus, 0);
    EXPECT_EQ(pinState(), "{\"authorized\":true,\"state\":\"staged\"}\n");
}

}  // namespace
}  // namespace corvane
