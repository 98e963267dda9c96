#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/runtime_measurement.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/runtime_build.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::CarrierPlacement;
using testing::RuntimeBuild;
using testing::RuntimeBuildOptions;

#define SKIP_WHEN_ROOT() \
    if (geteuid() == 0) GTEST_SKIP() << "the owned-chain walk refuses root; scripts/test runs this as corvane-test"

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A running build whose actuator is the self-check program: it measures itself the way the
// actuator does at service start.
RuntimeBuildOptions runningBuild() {
    RuntimeBuildOptions options;
    options.placement = CarrierPlacement::twoLevelsAbove;
    options.actuatorSource = readFile(CORVANE_TEST_RUNTIME_SELF_CHECK_PATH);
    return options;
}

testing::ProgramResult runSelfCheck(const RuntimeBuild& build) {
    return testing::runProgram(build.componentPath("corvane-requester-actuator"), {});
}

// Replaces a component with other content signed the same way, and reseals the receipt so that
// only the compiled-in digest can tell the difference.
void replaceComponent(RuntimeBuild& build, const std::string& name, const std::string& content, const char* identifier) {
    const std::string path = build.componentPath(name);
    const std::string temporary = path + ".new";
    testing::writeTextFile(temporary, content, identifier != nullptr ? 0755 : 0644);
    std::string cdhash;
    if (identifier != nullptr) cdhash = testing::signForTest(temporary, identifier, &build.maker());
    ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0);
    const std::string bytes = readFile(path);
    build.editReceipt([&](Json& receipt) {
        for (Json& entry : receipt["components"]) {
            if (entry["name"] != name) continue;
            entry["sha256"] = sha256Hex(std::string_view(bytes));
            entry["size"] = static_cast<std::int64_t>(bytes.size());
            if (identifier != nullptr) entry["cdhash"] = cdhash;
        }
    });
}

class RuntimeSelfCheck : public ::testing::Test {
protected:
    testing::TemporaryHome home_;
};

TEST_F(RuntimeSelfCheck, TheRunningBuildMeasuresItself) {
    SKIP_WHEN_ROOT();
    RuntimeBuild build(runningBuild());
    testing::ProgramResult result = runSelfCheck(build);
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    std::optional<Json> record = readJSON(result.standardOutput);
    ASSERT_TRUE(record && record->is_object()) << result.standardOutput;
    EXPECT_EQ(record->size(), 25u);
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
        RuntimeBuild build(runningBuild());
        replaceComponent(build, c.name, "#!/bin/sh\n# another " + c.name + "\nexit 0\n", c.identifier);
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
                  requesterMeasuredRuntimeToolchain(
                      build.buildDirectory(), build.carrierPath(),
                      RequesterRuntimeMeasurementAuthority::selfIntegrity(build.componentPath("corvane-requester-actuator")));
              }),
              "CorvaneRequesterLifecycle#1");
}

}  // namespace
}  // namespace corvane
