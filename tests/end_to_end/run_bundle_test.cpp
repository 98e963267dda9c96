#include <filesystem>
#include <string>

#include "actuator/browser_channel/delivery_job_records.hpp"

#include "tests/end_to_end/main_job_fixture.hpp"

namespace corvane {
namespace {

using testing::MainJob;

// Waits an agent asks for before the test gives up on the run: each is held by the core for up to
// ten seconds, so six cover a minute of a loaded machine.
constexpr int kRunBundleOutcomeWaits = 6;

// An agent asks the core to run a command with the vault's API token in its environment: the core
// queues the run bundle, the native-action poller of the agent's connection fetches it, the
// actuator opens the token for the command alone, and the agent reads the outcome from the core
// with the command's output redacted. The command leaves the digest of what it was given, so the
// test sees that the token itself reached its environment.
TEST_F(MainJob, ARunBundleRunsWithTheSecretInItsEnvironmentAndTheAgentSeesItRedacted) {
    enrolled();
    approvingAgents();
    const std::string evidence = machine->home().path() + "/given-token.sha256";
    const Json body{
        {"delivery_target_id", "this-machine"},
        {"command", "print the token"},
        {"working_directory", machine->home().path()},
        {"command_descriptor",
         testing::simpleCommandDescriptor(
             {"/bin/sh", "-c", "printf 'token=%s\\n' \"$API_TOKEN\"; printf %s \"$API_TOKEN\" | sha256sum >\"$0\"",
              evidence})},
        {"bindings",
         {{{"binding_name", "token"}, {"item_id", "item-token"}, {"field_name", "api_token"}, {"env_var", "API_TOKEN"}}}}};

    const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
    EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
    const Json queued = readJSONOrThrow(agent->ask(mcpRequest("POST", "/v1/vault/secret-actions/run-bundles", body)));
    ASSERT_EQ(queued["authorized"], true) << queued;
    EXPECT_EQ(queued["result"]["status"], "pending") << queued;
    const std::string requestID = textField(queued["result"], "request_id");
    // The core holds each wait for a while and answers "pending" when the run has not ended yet; an
    // agent then asks again, as this one does on a slow machine.
    Json outcome;
    for (int wait = 0; wait < kRunBundleOutcomeWaits; ++wait) {
        outcome = readJSONOrThrow(agent->ask(mcpRequest("GET", "/v1/requests/" + requestID + "/wait", nullptr)));
        if (!outcome.contains("result") || outcome["result"].value("status", "") != "pending") break;
    }
    EXPECT_EQ(agent->finish(), 0);

    ASSERT_TRUE(outcome.contains("result")) << outcome;
    ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
    const Json& acknowledged = outcome["result"]["result"];
    EXPECT_EQ(acknowledged["status"], "inject_delivered") << outcome;
    const Json& details = acknowledged["details"];
    EXPECT_EQ(details["delivery_action"], "run_bundle");
    EXPECT_EQ(details["binding_count"], 1);
    EXPECT_EQ(details["exit_code"], 0);
    EXPECT_EQ(details["command_output"],
              (Json{{"stdout", "token=[REDACTED]\n"}, {"stderr", ""}, {"secret_returned", false}}));
    EXPECT_EQ(testing::readTextFile(evidence), sha256Hex(std::string_view(kAPIToken)) + "  -\n");
}

// The actuator ends as a crash would (the test build's fault point) after the run bundle's command
// ran and before its outcome was kept. Its next start reports the job to the core as failed,
// its outcome unknown, so the agent's wait answers instead of staying "pending" for ever; the
// command is not run again.
TEST_F(MainJob, ARunBundleCutOffByACrashGetsAnOutcomeAtTheNextStart) {
    enrolled();
    approvingAgents();
    ASSERT_EQ(machine->stopService(), 0);
    ASSERT_TRUE(machine->startService({{"CORVANE_TEST_CRASH_BEFORE_DELIVERY_ACK", "1"}}));
    const std::string evidence = machine->home().path() + "/runs";
    const Json body = countingRunBundle(evidence);

    std::string requestID;
    {
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        const Json queued = readJSONOrThrow(agent->ask(mcpRequest("POST", "/v1/vault/secret-actions/run-bundles", body)));
        ASSERT_EQ(queued["authorized"], true) << queued;
        requestID = textField(queued["result"], "request_id");
        ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }, testing::kServiceStartLimit));
        agent->finish();
    }
    machine->stopService();
    EXPECT_EQ(testing::readTextFile(evidence), "run\n");

    ASSERT_TRUE(machine->startService()) << machine->serviceErrors();
    const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
    Json outcome;
    for (int wait = 0; wait < kRunBundleOutcomeWaits; ++wait) {
        outcome = readJSONOrThrow(agent->ask(mcpRequest("GET", "/v1/requests/" + requestID + "/wait", nullptr)));
        if (!outcome.contains("result") || outcome["result"].value("status", "") != "pending") break;
    }
    EXPECT_EQ(agent->finish(), 0);
    ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
    const Json& acknowledged = outcome["result"]["result"];
    EXPECT_EQ(acknowledged["status"], "inject_failed") << outcome;
    EXPECT_EQ(acknowledged["message"], nullptr);
    EXPECT_EQ(acknowledged["details"]["failure_reason"],
              "the outcome is unknown: the requester actuator stopped while the job ran");
    EXPECT_EQ(acknowledged["details"]["delivery_action"], "run_bundle");
    EXPECT_EQ(testing::readTextFile(evidence), "run\n") << "the command ran once";
    EXPECT_TRUE(std::filesystem::is_empty(requesterDeliveryJobRecordsDirectory()));
}

}  // namespace
}  // namespace corvane
