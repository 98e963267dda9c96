/*
 * Runs the controller program against the fixture's actuator endpoint and feeds it four lines at
 * once: a ping, a relayed request and the same connect request twice. The output lines are matched
 * to the input by position, and the fixture's records then show which requests went on to the core
 * and which process made the connection.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "tests/actuator/service/controller_endpoint_fixture.hpp"
#include "tests/support/run_program.hpp"

namespace corvane {
namespace {

// Keeps only text that ends in a newline: "a\nb\n" gives a and b, while "a\nb" gives a alone. An
// unfinished last reply therefore shows up as a missing line.
std::vector<std::string> outputLines(const std::string& text) {
    std::vector<std::string> split;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        split.push_back(text.substr(start, end - start));
    }
    return split;
}

std::string request(const Json& intent) {
    return Json{{"version", 1}, {"interface", "mcp_request"}, {"request", intent}}.dump();
}

// The controller program, started as an agent host starts it, talking to the actuator's intent
// endpoint on the service socket.
class ControllerProgramAtTheEndpoint : public testing::ControllerEndpoint {
protected:
    ControllerProgramAtTheEndpoint() : ControllerEndpoint(true) {}
};

TEST_F(ControllerProgramAtTheEndpoint, PingsRelaysAndPairsThroughTheEndpoint) {
    // Set up before the program starts, because runProgram returns only after it has exited.
    pairing({{"decision", "approve"}, {"local_channel_actor_id", "actor-1"}});
    const Json relay{{"method", "GET"}, {"path", "/v1/services"}, {"query", {{"q", "a b"}}}, {"payload", nullptr},
                     {"client_profile_id", "profile-1"}, {"local_channel_actor_id", "actor-1"}};
    // The actor id is empty here; the reply to the second connect names actor-1, which comes from
    // the pairing decision.
    const Json connect{{"method", "POST"}, {"path", "/v1/machine-seed/requester-apps/connect"},
                       {"query", Json::object()}, {"payload", {{"requested_display_name", "Agent host"}}},
                       {"client_profile_id", "agent-profile"}, {"local_channel_actor_id", ""}};
    const std::string input = std::string(R"({"version":1,"interface":"ping"})") + "\n" + request(relay) + "\n" +
                              request(connect) + "\n" + request(connect) + "\n";

    const testing::ProgramResult result =
        testing::runProgram(CORVANE_CONTROLLER_PATH, {"--requester-controller-stdio"}, input);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    const std::vector<std::string> lines = outputLines(result.standardOutput);
    // ASSERT, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 4u) << result.standardOutput;
    EXPECT_EQ(lines[0], R"({"authorized":true,"lifecycle_state":"unavailable","machine_identity_state":"verified",)"
                        R"("runtime_interface":"non_secret_intent","secret_unwrap_state":"unavailable"})");
    EXPECT_EQ(lines[1], R"({"authorized":true,"result":{"method":"GET","path":"\/v1\/services","query":{"q":"a b"}}})");
    const Json paired = Json::parse(lines[2]);
    EXPECT_EQ(paired["result"]["status"], "completed");
    EXPECT_TRUE(paired["result"]["result"].contains("requester_profile_authorization"));
    EXPECT_EQ(lines[3], R"({"authorized":true,"result":{"result":{"local_channel_actor_principal":)"
                        R"({"client_profile_id":"agent-profile","local_channel_actor_id":"actor-1","status":"active"}},)"
                        R"("status":"completed"}})");

    // The peer was the controller process, and the core verified what reached it.
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0]["executable_path"], resolvedFilePath(CORVANE_CONTROLLER_PATH));
    EXPECT_EQ(received("/v1/services").at(0)["proof"], "verified");
    // Two connects were sent but one reached the core: the second was answered from the pairing
    // that the first had completed.
    EXPECT_EQ(received("/v1/machine-seed/requester-apps/connect").size(), 1u);
    EXPECT_EQ(activeRequesterLifecycle()["approved_profiles"].size(), 1u);
    EXPECT_EQ(started().size(), 3u);
}

}  // namespace
}  // namespace corvane
