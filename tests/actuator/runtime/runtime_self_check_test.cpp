/*
 * Builds a complete runtime on disk, runs its actuator as a child process and reads the verdict
 * from the exit status and standard output. The same build is measured under two authorities: as a
 * staged candidate from the test process, and as the running build from the actuator itself.
 * Comparing the two shows which refusals come from the running process and which from the files.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "actuator/foundation/process_constants.hpp"
#include "actuator/runtime/runtime_measurement.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/runtime_build.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/thrown_error.hpp"
#include "tests/support/skip_when_root.hpp"

namespace corvane {
namespace {

using testing::CarrierPlacement;
using testing::RuntimeBuild;
using testing::RuntimeBuildOptions;

// A running build whose actuator is the self-check program: it measures itself the way the
// actuator does at service start.
RuntimeBuildOptions runningBuild() {
    RuntimeBuildOptions options;
    options.placement = CarrierPlacement::twoLevelsAbove;
    // The actuator's content is the self-check program, read from the path the test was compiled
    // with.
    options.actuatorSource = testing::readTextFile(CORVANE_TEST_RUNTIME_SELF_CHECK_PATH);
    return options;
}

testing::ProgramResult runSelfCheck(const RuntimeBuild& build) {
    return testing::runProgram(build.componentPath("corvane-requester-actuator"), {});
}

class RuntimeSelfCheck : public ::testing::Test {
protected:
    // Constructed before the test body and destroyed after it, so the temporary home outlives the
    // build a test creates.
    testing::TemporaryHome home_;
};

TEST_F(RuntimeSelfCheck, TheRunningBuildMeasuresItself) {
    SKIP_WHEN_ROOT();
    RuntimeBuild build(runningBuild());
    testing::ProgramResult result = runSelfCheck(build);
    // Both output streams are printed on failure because the child's own message is the only trace
    // of what it refused. The JSON below is worth parsing only after a zero exit.
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    std::optional<Json> record = readJSON(result.standardOutput);
    // The optional is tested first, so output that is not JSON fails here and is never
    // dereferenced below.
    ASSERT_TRUE(record && record->is_object()) << result.standardOutput;
    EXPECT_EQ((*record)["runtime_digest"], build.receipt()["runtime_digest"]);
    EXPECT_EQ((*record)["channel"], "development");
    EXPECT_EQ((*record)["controller_path"], build.componentPath("corvane-requester-controller"));
}

TEST_F(RuntimeSelfCheck, AComponentOtherThanTheCompiledInOneFails) {
    SKIP_WHEN_ROOT();
    struct Case {
        std::string name;
        const char* identifier;
    };
    for (const Case& c : {Case{"corvane-requester-controller", "app.corvane.requester.controller.dev"},
                          Case{"corvane-node", "app.corvane.requester.node"},
                          Case{"corvane-browser-actuator.mjs", nullptr}}) {
        // A new build for each case keeps one replaced component from carrying over into the next
        // case.
        RuntimeBuild build(runningBuild());
        build.replaceComponent(c.name, "#!/bin/sh\n# another " + c.name + "\nexit 0\n", c.identifier);
        // As a staged build it measures: only the running process binds the compiled-in digests.
        EXPECT_EQ(testing::thrownError([&] {
                      requesterMeasuredRuntimeToolchain(build.buildDirectory(), build.carrierPath(),
                                                        RequesterRuntimeMeasurementAuthority::stagedCandidate());
                  }),
                  "")
            << c.name;
        testing::ProgramResult result = runSelfCheck(build);
        EXPECT_EQ(result.exitStatus, 78) << c.name;
        EXPECT_EQ(result.standardOutput, "error CorvaneRequesterLifecycle#1\n") << c.name;
    }
}

TEST_F(RuntimeSelfCheck, AnotherProcessCannotMeasureTheBuildAsItself) {
    SKIP_WHEN_ROOT();
    RuntimeBuild build(runningBuild());
    // This test process is not the build's actuator: its path and signature differ.
    EXPECT_EQ(testing::thrownError([&] {
                  // The build is unaltered, and TheRunningBuildMeasuresItself shows that it passes
                  // when its actuator asks. Here only the asking process is different.
                  requesterMeasuredRuntimeToolchain(
                      build.buildDirectory(), build.carrierPath(),
                      RequesterRuntimeMeasurementAuthority::selfIntegrity(build.componentPath("corvane-requester-actuator")));
              }),
              "CorvaneRequesterLifecycle#1");
}

}  // namespace
}  // namespace corvane
