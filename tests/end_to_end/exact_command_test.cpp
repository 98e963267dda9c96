#include <filesystem>
#include <string>

#include "tests/end_to_end/main_job_fixture.hpp"

namespace corvane {
namespace {

using testing::MainJob;

// Waits an agent asks for before the test gives up on the run: each is held by the core for up to
// ten seconds, so six cover a minute of a loaded machine.
constexpr int kOutcomeWaits = 6;
constexpr const char* kNativeActionNextPath = "/v1/machine-seed/delivery-jobs/native-action/next";

class ExactCommand : public MainJob {
protected:
    // The agent asks for a run of `argv` with the API token as API_TOKEN and waits for its outcome
    // (the core's answer to the last wait).
    Json runAndWait(const std::vector<std::string>& argv) {
        const Json body{{"delivery_target_id", "this-machine"},
                        {"command", "a command"},
                        {"working_directory", machine->home().path()},
                        {"command_descriptor", testing::simpleCommandDescriptor(argv)},
                        {"bindings",
                         {{{"binding_name", "token"}, {"item_id", "item-token"}, {"field_name", "api_token"},
                           {"env_var", "API_TOKEN"}}}}};
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        const Json queued = readJSONOrThrow(agent->ask(mcpRequest("POST", "/v1/vault/secret-actions/run-bundles", body)));
        EXPECT_EQ(queued["authorized"], true) << queued;
        const std::string requestID = textField(memberOrNull(queued, "result"), "request_id");
        Json outcome;
        for (int wait = 0; wait < kOutcomeWaits; ++wait) {
            outcome = readJSONOrThrow(agent->ask(mcpRequest("GET", "/v1/requests/" + requestID + "/wait", nullptr)));
            if (!outcome.contains("result") || outcome["result"].value("status", "") != "pending") break;
        }
        EXPECT_EQ(agent->finish(), 0);
        return outcome;
    }

    // The journal's entries for one path.
    std::vector<Json> received(const std::string& path) {
        std::vector<Json> entries;
        for (const Json& entry : machine->core().journal()) {
            if (textField(entry, "path") == path) entries.push_back(entry);
        }
        return entries;
    }
};

// A signed argument holding NUL would run as its prefix ("ok" for "ok\u0000; more"): the job is
// refused and the command never starts.
TEST_F(ExactCommand, AnArgumentHoldingNULIsRefusedAndNothingRuns) {
    enrolled();
    approvingAgents();
    const std::string evidence = machine->home().path() + "/runs";
    const Json outcome =
        runAndWait({"/bin/sh", "-c", "echo run >>\"$0\"", evidence, std::string("ok\0; more", 9)});
    ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
    EXPECT_EQ(outcome["result"]["result"]["status"], "inject_failed") << outcome;
    EXPECT_FALSE(std::filesystem::exists(evidence)) << "the command ran";
}

// The command's keeper outlives its exec by the whole job: it holds none of the command's
// environment, and another process of the user (here the command itself, reading its parent's)
// finds nothing of the secret under /proc.
TEST_F(ExactCommand, TheKeeperHoldsNoSecretWhileTheCommandRuns) {
    enrolled();
    approvingAgents();
    const std::string evidence = machine->home().path() + "/keeper-environment";
    const Json outcome = runAndWait(
        {"/bin/sh", "-c",
         "k=$(tr '\\0' '\\n' </proc/$PPID/environ 2>/dev/null) || k=unreadable; "
         "case \"$k\" in *\"$API_TOKEN\"*) echo holds;; *) echo clean;; esac >\"$0\"; "
         "test -n \"$API_TOKEN\"",
         evidence});
    ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
    EXPECT_EQ(outcome["result"]["result"]["status"], "inject_delivered") << outcome;
    EXPECT_EQ(testing::readTextFile(evidence), "clean\n");
}

// A job whose next-job reply dies on the way, after the core took it off its queue: the request is
// not sent again behind the poller's back, the core serves the job again, and the agent sees it
// run once.
TEST_F(ExactCommand, AJobWhoseReplyWasLostIsServedAgainAndRunsOnce) {
    enrolled();
    approvingAgents();
    machine->core().control("POST", "/_dev/script",
                            Json{{"path", kNativeActionNextPath}, {"method", "GET"},
                                 {"verdict", "delivery_job_served"}, {"drop", true}});
    const std::string evidence = machine->home().path() + "/runs";
    const Json outcome = runAndWait({"/bin/sh", "-c", "echo run >>\"$0\"", evidence});
    ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
    EXPECT_EQ(outcome["result"]["result"]["status"], "inject_delivered") << outcome;
    EXPECT_EQ(testing::readTextFile(evidence), "run\n");
    int served = 0;
    for (const Json& entry : received(kNativeActionNextPath)) served += entry["verdict"] == "delivery_job_served";
    EXPECT_EQ(served, 2) << "dropped once, then served";
}

// A relayed GET carries a one-time proof: when its connection dies after the core received it, it
// is not sent again (the core would refuse the proof as replayed); the agent hears of the failure.
TEST_F(ExactCommand, ARelayedGETWhoseConnectionDiesIsSentOnce) {
    enrolled();
    approvingAgents();
    const std::string path = "/v1/services";
    const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
    EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
    // Once answered, so the next one can travel on a cached connection.
    EXPECT_EQ(readJSONOrThrow(agent->ask(mcpRequest("GET", path, nullptr)))["authorized"], true);
    machine->core().control("POST", "/_dev/script", Json{{"path", path}, {"method", "GET"}, {"drop", true}});
    const Json lost = readJSONOrThrow(agent->ask(mcpRequest("GET", path, nullptr)));
    EXPECT_EQ(agent->finish(), 0);
    EXPECT_EQ(lost["authorized"], false) << lost;
    const std::vector<Json> sent = received(path);
    ASSERT_EQ(sent.size(), 2u) << "answered once, then sent once";
    EXPECT_EQ(sent[1]["proof"], "verified");
}

}  // namespace
}  // namespace corvane
