#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/xpc/frame.hpp"
#include "tests/programs/controller_lines.hpp"
#include "tests/support/actuator_stand_in.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_home.hpp"

// POSIX leaves this declaration to the program. The one test that spawns the bridge by hand passes
// it on, so that child gets the test's own environment.
extern char** environ;

namespace corvane {
namespace {

using testing::ActuatorStandIn;
using testing::StandInAnswer;

const std::string& kInvalidJson = testing::kControllerInvalidJson;
const std::string& kConnectionFailed = testing::kControllerConnectionFailed;
const std::string& kTimedOut = testing::kControllerTimedOut;
const std::string& kPingLine = testing::kControllerPingLine;
// The stand-in's status as the bridge writes it: keys sorted at every level, "/" escaped.
const std::string kStatusLine = R"({"authorized":true,"service":{"path":"\/v1\/services","z":1},"status":"ready"})";

std::vector<std::string> lines(const std::string& text) { return testing::outputLines(text); }

// Hands over the whole input at once and returns after the bridge has ended, so a test that must
// control the pipes while it runs has to spawn the bridge itself.
testing::ProgramResult runBridge(const std::string& input, const std::map<std::string, std::string>& environment = {}) {
    return testing::runProgram(CORVANE_CONTROLLER_PATH, {"--requester-controller-stdio"}, input, environment);
}

class ControllerBridgeProgram : public ::testing::Test {
protected:
    testing::TemporaryHome home;
};

TEST_F(ControllerBridgeProgram, RelaysEveryLineInOrderAndAnswersEachMalformedOneWithItsText) {
    ActuatorStandIn standIn;
    standIn.script("submitMCPIntent:withReply:",
                   StandInAnswer::replyWith(Json{{"authorized", true}, {"result", {{"services", Json::array()}}}}));
    // The space before /v1/services and the fraction in 1.0 must both survive the relay. The
    // recorded argument is compared with this text parsed, so trimming the path would fail the
    // test.
    const std::string intent =
        R"({"client_profile_id":"p","local_channel_actor_id":"a","method":"GET","path":" /v1/services","payload":{"x":1.0},"query":{}})";
    // Spaces alone are not JSON at any length, so the reply is the same as for an empty line. What
    // the size adds is that the bridge must discard the line up to its newline and still answer
    // the ping that follows.
    const std::string oversized(xpc::kXpcMaximumFrameBytes + 64 * 1024 + 1, ' ');
    struct Line {
        std::string in;
        std::string out;
    };
    // Eleven lines give eleven replies, but only the two pings and the intent reach the service.
    // The fragments ending in a comma and starting with "interface" would form a valid ping if
    // joined, so their two separate errors show that a newline always ends a message.
    const std::vector<Line> script = {
        {kPingLine, kStatusLine},
        {R"({"version":1,"interface":"mcp_request","request":)" + intent + "}",
         R"({"authorized":true,"result":{"services":[]}})"},
        {"", kInvalidJson},
        {"[1,2]", kInvalidJson},
        {"{\"version\":1,", kInvalidJson},
        {"\"interface\":\"ping\"}", kInvalidJson},
        {R"({"version":"1","interface":"ping"})",
         R"({"authorized":false,"error":"requester controller interface is unsupported"})"},
        {R"({"version":1,"interface":"ping","extra":true})",
         R"({"authorized":false,"error":"requester controller ping was malformed"})"},
        {R"({"version":1,"interface":"mcp_request","request":"GET /"})",
         R"({"authorized":false,"error":"requester controller request was malformed"})"},
        {oversized, kInvalidJson},
        {kPingLine, kStatusLine},
    };
    std::string input;
    std::vector<std::string> expected;
    for (const Line& line : script) {
        input += line.in + "\n";
        expected.push_back(line.out);
    }
    // The last line arrives without its newline and is still answered.
    input.pop_back();

    testing::ProgramResult result = runBridge(input);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(lines(result.standardOutput), expected);

    std::vector<testing::StandInCall> calls = standIn.calls();
    // Two pings and one intent; the other eight lines were answered by the bridge itself. The
    // assertion stops the test before the indexing below could run past the end.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].selector, "submitMCPIntent:withReply:");
    // JSON equality treats the integer 1 and the double 1.0 as equal, so this comparison cannot
    // notice a changed number type; the next check does.
    EXPECT_EQ(calls[1].argument, readJSON(intent));
    // The double stays a double on its way through.
    EXPECT_TRUE(calls[1].argument->at("payload").at("x").is_number_float());
    // One connection for the bridge's whole life, from a controller whose /proc entries the
    // service can read (it stays dumpable).
    EXPECT_EQ(calls[2].connection, 1);
    ASSERT_EQ(standIn.peers().size(), 1u);
    // The executable path is expected with symbolic links resolved, while the argument vector
    // keeps the path exactly as it was spawned, so only this side is made canonical.
    EXPECT_EQ(standIn.peers()[0].executablePath, std::filesystem::canonical(CORVANE_CONTROLLER_PATH).string());
    EXPECT_EQ(standIn.peers()[0].arguments,
              (std::vector<std::string>{CORVANE_CONTROLLER_PATH, "--requester-controller-stdio"}));
}

TEST_F(ControllerBridgeProgram, AnAbsentOrStoppedServiceIsAConnectionFailurePerLine) {
    testing::ProgramResult absent = runBridge(kPingLine + "\n" + kPingLine + "\n");
    EXPECT_EQ(absent.exitStatus, 0);
    EXPECT_EQ(lines(absent.standardOutput), (std::vector<std::string>{kConnectionFailed, kConnectionFailed}));

    ActuatorStandIn standIn;
    standIn.stop();
    testing::ProgramResult stopped = runBridge(kPingLine + "\n");
    EXPECT_EQ(stopped.exitStatus, 0);
    EXPECT_EQ(lines(stopped.standardOutput), (std::vector<std::string>{kConnectionFailed}));
}

TEST_F(ControllerBridgeProgram, ASilentServiceTimesOutAndTheNextLineIsAnswered) {
    ActuatorStandIn standIn;
    // A scripted answer serves one call. The first ping meets the silence and the second falls
    // back to the default status, so one entry is enough for both halves of the test.
    standIn.script("pingWithReply:", StandInAnswer::silence());
    testing::ProgramResult result =
        runBridge(kPingLine + "\n" + kPingLine + "\n", {{"CORVANE_TEST_AGENT_WAIT_DIVISOR", "20"}});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(lines(result.standardOutput), (std::vector<std::string>{kTimedOut, kStatusLine}));
}

TEST_F(ControllerBridgeProgram, ConnectsAgainOnTheNextLineAfterTheServiceDroppedIt) {
    ActuatorStandIn standIn;
    standIn.script("pingWithReply:", StandInAnswer::dropConnection());
    // The line that meets the drop is not sent again: it gets the failure text, and only the next
    // line opens a new connection. A silent retry would show up below as a third call.
    testing::ProgramResult result = runBridge(kPingLine + "\n" + kPingLine + "\n");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(lines(result.standardOutput), (std::vector<std::string>{kConnectionFailed, kStatusLine}));
    std::vector<testing::StandInCall> calls = standIn.calls();
    ASSERT_EQ(calls.size(), 2u);
    // Connections are numbered from 1, so 2 means the second ping came over a fresh one.
    EXPECT_EQ(calls[1].connection, 2);
}

TEST_F(ControllerBridgeProgram, OtherCommandLinesExitTwoWithoutReadingOrConnecting) {
    ActuatorStandIn standIn;
    // Each run has a valid ping waiting on standard input. A controller that fell back to bridge
    // mode would print a reply and show up as a peer, so empty output and no peers rule that out.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {},
             {"--requester-controller-stdio", "extra"},
             {"--requester-lifecycle-client", "--request-fd", "2"},
             {"--requester-lifecycle-client", "--request-fd", "0"},
             {"--requester-lifecycle-client", "--request-fd", "three"},
             {"--requester-lifecycle-client", "--request-fd"},
         }) {
        testing::ProgramResult result = testing::runProgram(CORVANE_CONTROLLER_PATH, arguments, kPingLine + "\n");
        EXPECT_EQ(result.exitStatus, 2) << ::testing::PrintToString(arguments);
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.standardError, "");
    }
    EXPECT_TRUE(standIn.peers().empty());
}

TEST_F(ControllerBridgeProgram, AnAgentThatWentAwayEndsTheBridgeWithStatusTwo) {
    ActuatorStandIn standIn;
    int input[2], output[2];
    // Close-on-exec keeps the original pipe ends out of the bridge. The copies that dup2 makes at
    // 0 and 1 do not carry the flag, so those are what it receives.
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    // The agent's end of standard output is closed before the first reply is written.
    close(output[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::string path = CORVANE_CONTROLLER_PATH;
    std::string mode = "--requester-controller-stdio";
    // posix_spawn takes pointers to mutable characters and a null-terminated array, hence the
    // named strings, which must outlive the call.
    char* argv[] = {path.data(), mode.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    std::string lines = kPingLine + "\n" + kPingLine + "\n";
    // Both lines go in with one write, so the second is already waiting when the first reply
    // fails.
    ASSERT_EQ(write(input[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    int status = 0;
    // The write end of the input stays open until the bridge has exited, so its exit cannot be put
    // down to reaching the end of its input.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(input[1]);
    // Writing to a pipe without a reader raises SIGPIPE by default. A bridge killed by that signal
    // would fail here, since it must exit by itself with a status.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // It stopped at the first reply it could not write.
    EXPECT_EQ(standIn.calls().size(), 1u);
}

// The administration side: the enrollment request goes into a pipe that the controller inherits.
testing::ProgramResult runLifecycleClient(const std::string& request, int descriptor = 3,
                                          const std::map<std::string, std::string>& environment = {},
                                          const std::string& descriptorArgument = "3") {
    // The descriptor number and its spelling on the command line are separate parameters so that a
    // test can vary the spelling, such as "+5" for 5. A caller that changes one has to change the
    // other to match.
    return testing::runProgram(CORVANE_CONTROLLER_PATH,
                               {"--requester-lifecycle-client", "--request-fd", descriptorArgument}, {}, environment,
                               testing::InheritedPipe{descriptor, request});
}

const Json kEnrollmentRequest{{"authorization_artifact", "artifact"},
                              {"base_url", "http://127.0.0.1:8443"},
                              {"setup_code", "123-456"},
                              {"hosted_tenant_id", "tenant-1"}};

// Queues one authorized answer for each of the four enrollment calls. Call it before starting the
// client; a test that wants a step to fail scripts that step itself instead.
void scriptEnrollment(ActuatorStandIn& standIn) {
    standIn.script("prepare:withReply:", StandInAnswer::replyWith(Json{{"authorized", true},
                                                                        {"public_key", "cGs="},
                                                                        {"key_algorithm", "x25519_ml_kem_768"},
                                                                        {"key_id", "0123456789abcdef"},
                                                                        {"key_fingerprint", std::string(64, 'a')},
                                                                        {"key_version", 1},
                                                                        {"activated", false}}));
    // Of this reply, vault_name and machine_seed appear in the line the client prints; the
    // enrollment authorization does not.
    standIn.script("enroll:withReply:",
                   StandInAnswer::replyWith(Json{{"authorized", true},
                                                 {"vault_name", "Team vault"},
                                                 {"machine_seed", {{"machine_seed_id", "seed-9"}}},
                                                 {"requester_enrollment_authorization", {{"signature", "c2ln"}}}}));
    standIn.script("activate:withReply:", StandInAnswer::replyWith(Json{{"authorized", true}, {"activated", true}}));
    standIn.script("finalizeEnrollment:withReply:", StandInAnswer::replyWith(Json{{"authorized", true}}));
}

class LifecycleClientProgram : public ::testing::Test {
protected:
    testing::TemporaryHome home;
    ActuatorStandIn standIn;
};

TEST_F(LifecycleClientProgram, EnrollsFromTheInheritedRequestAndPrintsOneSortedLine) {
    scriptEnrollment(standIn);
    testing::ProgramResult result = runLifecycleClient(writeJSON(kEnrollmentRequest));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    // No scripted reply contains "status":"completed"; the client adds it. The newline is a
    // separate literal because a raw string would keep the backslash as text.
    EXPECT_EQ(result.standardOutput,
              R"({"authorized":true,"machine_seed":{"machine_seed_id":"seed-9"},"status":"completed","vault_name":"Team vault"})"
              "\n");
    std::vector<std::string> selectors;
    for (const testing::StandInCall& call : standIn.calls()) selectors.push_back(call.selector);
    // Compares the order as well as the set, so a skipped, repeated or swapped step fails. The
    // single peer below shows that all four calls shared one connection.
    EXPECT_EQ(selectors, (std::vector<std::string>{"prepare:withReply:", "enroll:withReply:", "activate:withReply:",
                                                   "finalizeEnrollment:withReply:"}));
    ASSERT_EQ(standIn.peers().size(), 1u);
    // The exact vector the service recognises a lifecycle client by.
    EXPECT_EQ(standIn.peers()[0].arguments, (std::vector<std::string>{CORVANE_CONTROLLER_PATH,
                                                                      "--requester-lifecycle-client", "--request-fd", "3"}));
}

TEST_F(LifecycleClientProgram, ReadsADescriptorWrittenWithAPlusSign) {
    scriptEnrollment(standIn);
    testing::ProgramResult result = runLifecycleClient(writeJSON(kEnrollmentRequest), 5, {}, "+5");
    EXPECT_EQ(result.exitStatus, 0);
    // Four calls mean the whole enrollment ran, so the request really was read from descriptor 5.
    EXPECT_EQ(standIn.calls().size(), 4u);
}

TEST_F(LifecycleClientProgram, ADeniedStepPrintsItsLineAndExitsTwo) {
    standIn.script("prepare:withReply:",
                   StandInAnswer::replyWith(Json{{"authorized", false},
                                                 {"error", "requester lifecycle record could not be authenticated"}}));
    testing::ProgramResult result = runLifecycleClient(writeJSON(kEnrollmentRequest));
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.standardOutput, "");
    // The line joins the client's own label for the step with the error text from the service. The
    // space before the newline is part of the expected output.
    EXPECT_EQ(result.standardError,
              "requester lifecycle step failed: exact_use_prepare: requester lifecycle record could not be "
              "authenticated \n");
}

TEST_F(LifecycleClientProgram, ASilentStepTimesOut) {
    standIn.script("prepare:withReply:", StandInAnswer::silence());
    // The shortened wait keeps the test quick. With no reply to quote, the text after the step's
    // label comes from the client itself.
    testing::ProgramResult result =
        runLifecycleClient(writeJSON(kEnrollmentRequest), 3, {{"CORVANE_TEST_AGENT_WAIT_DIVISOR", "100"}});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.standardError, "requester lifecycle step failed: exact_use_prepare: exact-use setup did not respond \n");
}

TEST_F(LifecycleClientProgram, RefusesAnUnfitRequestBeforeConnecting) {
    // The cases are an empty request, blanks one byte longer than 1 MiB (1,048,576 + 1), an object
    // without the fields, and a complete request wrapped in an array. All end with the same line,
    // so the size in the failure message tells which one broke.
    for (const std::string& request :
         {std::string(), std::string(1'048'577, ' '), std::string("{}"), writeJSON(Json::array({kEnrollmentRequest}))}) {
        testing::ProgramResult result = runLifecycleClient(request);
        EXPECT_EQ(result.exitStatus, 2) << request.size();
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.standardError, "requester lifecycle step failed: request_parse\n") << request.size();
    }
    EXPECT_TRUE(standIn.peers().empty());
}

}  // namespace
}  // namespace corvane
