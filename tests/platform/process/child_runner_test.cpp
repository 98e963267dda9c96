#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/process/child_runner.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane::process {
namespace {

using namespace std::chrono_literals;
using Ending = ChildOutcome::Ending;

void writeExecutable(const std::string& path, const std::string& content, mode_t mode = 0755) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class ChildRunner : public ::testing::Test {
protected:
    void SetUp() override {
        // As every program does at start: a child that stops reading is an EPIPE, not our death.
        ::signal(SIGPIPE, SIG_IGN);
        std::filesystem::copy_file(CORVANE_TEST_CHILD_PROBE_PATH, probePath);
    }

    ChildOutcome run(std::vector<std::string> arguments, const std::function<void(ChildRequest&)>& adjust = {}) {
        OpenedExecutable program = openExecutable(probePath);
        ChildRequest request;
        request.program = program.fd.get();
        arguments.insert(arguments.begin(), "probe");
        request.arguments = arguments;
        request.deadline = 60s;
        request.outputLimit = 1 << 20;
        request.errorLimit = 1 << 20;
        if (adjust) adjust(request);
        return runChild(request);
    }

    testing::TemporaryDirectory directory;
    std::string probePath = directory.file("probe");
};

TEST_F(ChildRunner, RunsTheFileItWasGivenNotWhatItsPathNamesLater) {
    OpenedExecutable program = openExecutable(probePath);
    const std::string replacement = directory.file("replacement");
    writeExecutable(replacement, "#!/bin/sh\necho replaced\n");
    ASSERT_EQ(std::rename(replacement.c_str(), probePath.c_str()), 0);
    ChildRequest request;
    request.program = program.fd.get();
    request.arguments = {"probe", "print", "the checked file"};
    request.deadline = 60s;
    request.outputLimit = 100;
    ChildOutcome outcome = runChild(request);
    EXPECT_EQ(outcome.ending, Ending::exited);
    EXPECT_EQ(text(outcome.output), "the checked file");

    // A link is never followed to the file it names.
    const std::string link = directory.file("link");
    std::filesystem::create_symlink(CORVANE_TEST_CHILD_PROBE_PATH, link);
    EXPECT_EQ(testing::thrownError([&] { openExecutable(link); }), "NSPOSIXErrorDomain#" + std::to_string(ELOOP));
}

TEST_F(ChildRunner, TheChildHoldsOnlyItsStandardStreamsAndThePassedDescriptors) {
    UniqueFd inheritable(::open("/dev/null", O_RDONLY));  // not close-on-exec
    ASSERT_TRUE(inheritable.valid());
    EXPECT_EQ(text(run({"fds"}).output), "0 1 2");
    UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(text(run({"fds"}, [&](ChildRequest& r) { r.passedDescriptors = {passed.get()}; }).output), "0 1 2 3");
    // A script keeps its own descriptor, the only way its interpreter reads the checked file.
    writeExecutable(probePath, "#!/bin/sh\necho \"script $0\"\n");
    ChildOutcome script = run({});
    EXPECT_EQ(script.ending, Ending::exited);
    EXPECT_EQ(text(script.output), "script /dev/fd/3\n");
}

TEST_F(ChildRunner, EnvironmentSignalsAndInputStartClean) {
    ChildEnvironment environment;
    environment.set("CORVANE_PROBE", "first");
    environment.set("CORVANE_PROBE", "second value");
    EXPECT_EQ(text(run({"env", "CORVANE_PROBE"}, [&](ChildRequest& r) { r.environment = &environment.entries(); }).output),
              "second value");
    EXPECT_EQ(text(run({"env", "HOME"}).output), "<unset>");
    // SIGPIPE is ignored here and must not stay ignored in the child.
    EXPECT_EQ(text(run({"sigpipe"}).output), "default");
    // Without input the child reads /dev/null: an empty input.
    EXPECT_NE(text(run({"echo-result"}).output).find("\"received\":,"), std::string::npos);
}

TEST_F(ChildRunner, InputAndOutputLargerThanAPipeFlowAtOnce) {
    const std::string body = "\"" + std::string(300000, 'i') + "\"";
    SecretBytes input(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    ChildOutcome outcome = run({"echo-result"}, [&](ChildRequest& r) { r.input = &input; });
    EXPECT_EQ(outcome.ending, Ending::exited);
    EXPECT_FALSE(outcome.inputRefused);
    EXPECT_NE(text(outcome.output).find(body), std::string::npos);
}

TEST_F(ChildRunner, OutputIsBoundedWhileItIsRead) {
    ChildOutcome outcome = run({"bytes", "3000000"}, [](ChildRequest& r) { r.outputLimit = 1000; });
    EXPECT_EQ(outcome.ending, Ending::exited);
    EXPECT_EQ(outcome.output.size(), 1000u);
    EXPECT_TRUE(outcome.outputExceeded);
    ChildOutcome errors = run({"error-bytes", "200000"}, [](ChildRequest& r) { r.errorLimit = 10; });
    EXPECT_EQ(errors.errorOutput.size(), 10u);
    EXPECT_TRUE(errors.errorOutputExceeded);
    EXPECT_FALSE(errors.outputExceeded);
    ChildOutcome exact = run({"bytes", "1000"}, [](ChildRequest& r) { r.outputLimit = 1000; });
    EXPECT_EQ(exact.output.size(), 1000u);
    EXPECT_FALSE(exact.outputExceeded);
}

TEST_F(ChildRunner, AChildThatNeverReadsItsInputIsAnEndedPipe) {
    SecretBytes input(Bytes(1 << 20, 'i'));
    ChildOutcome outcome = run({"exit", "0"}, [&](ChildRequest& r) { r.input = &input; });
    EXPECT_EQ(outcome.ending, Ending::exited);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_TRUE(outcome.inputRefused);
}

TEST_F(ChildRunner, EndingsAreToldApart) {
    ChildOutcome exited = run({"exit", "3"});
    EXPECT_EQ(exited.ending, Ending::exited);
    EXPECT_EQ(exited.exitStatus, 3);
    ChildOutcome signaled = run({"signal", std::to_string(SIGSEGV)});
    EXPECT_EQ(signaled.ending, Ending::signaled);
    EXPECT_EQ(signaled.signal, SIGSEGV);
    // A hung child is stopped at its deadline; one that ignores SIGTERM is killed after the grace.
    const auto shortLimits = [](ChildRequest& r) {
        r.deadline = 200ms;
        r.terminationGrace = 200ms;
    };
    EXPECT_EQ(run({"hang"}, shortLimits).ending, Ending::timedOut);
    EXPECT_EQ(run({"hang-ignoring-term"}, shortLimits).ending, Ending::timedOut);
}

TEST_F(ChildRunner, ADescendantHoldingThePipeAfterTheChildExitedIsKilled) {
    ChildOutcome outcome = run({"lingering-grandchild"}, [](ChildRequest& r) { r.lingeringGrace = 200ms; });
    EXPECT_EQ(outcome.ending, Ending::exited);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_TRUE(outcome.descendantKilled);
    EXPECT_EQ(text(outcome.output), "child done");
}

TEST_F(ChildRunner, LaunchFailuresThrowAndLeaveNothingRunning) {
    EXPECT_EQ(testing::thrownError([&] { run({"exit", "0"}, [](ChildRequest& r) { r.workingDirectory = "/nonexistent/dir"; }); }),
              "NSPOSIXErrorDomain#" + std::to_string(ENOENT));
    writeExecutable(probePath, "#!/bin/sh\nexit 0\n", 0644);
    if (::geteuid() != 0) {
        EXPECT_EQ(testing::thrownError([&] { run({}); }), "NSPOSIXErrorDomain#" + std::to_string(EACCES));
    }
}

}  // namespace
}  // namespace corvane::process
