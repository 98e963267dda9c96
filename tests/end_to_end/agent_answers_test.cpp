#include <string>

#include "common/request_outcome_unknown.hpp"
#include "tests/end_to_end/main_job_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

using testing::MainJob;

constexpr const char* kRunBundlesPath = "/v1/vault/secret-actions/run-bundles";
// Every wait of an agent's request, in the service and in the controller alike, five times shorter
// than a release keeps it, in the same ratio: the actuator's 40 s for its exchanges with the core
// become 8 s, the controller's 45 s become 9 s.
constexpr const char* kWaitDivisor = "5";
// A core 20 s slow (4 s here): slower than the controller's old 15 s wait, within the actuator's
// limit for its exchanges.
constexpr std::int64_t kSlowCoreDelayMillis = 20'000 / 5;
// A core slower than that whole limit (50 s, 10 s here).
constexpr std::int64_t kSilentCoreDelayMillis = 50'000 / 5;

// The agent asks the core to run a command, three times, and each time the core takes the request
// (it records the action and queues its job) before its answer is slow or lost. The agent is told
// the truth each time: the core's answer when it comes while the agent waits, and otherwise that the
// core may have taken the request, never that it failed; and each command runs exactly once.
TEST_F(MainJob, AnAgentIsToldTheCoreMayHaveTakenARequestWhoseAnswerNeverCame) {
    enrolled();
    approvingAgents();
    ASSERT_EQ(machine->stopService(), 0);
    ASSERT_TRUE(machine->startService({{"CORVANE_TEST_AGENT_WAIT_DIVISOR", kWaitDivisor}}));
    testing::ScopedEnvironment shorterForTheController("CORVANE_TEST_AGENT_WAIT_DIVISOR", kWaitDivisor);

    const std::string evidence = machine->home().path() + "/runs";
    const Json body = countingRunBundle(evidence);
    const Json runRequest = mcpRequest("POST", kRunBundlesPath, body);
    auto scriptRunBundles = [&](Json script) {
        script["path"] = kRunBundlesPath;
        script["method"] = "POST";
        machine->core().control("POST", "/_dev/script", script);
    };
    auto runs = [&] { return testing::readTextFile(evidence); };

    const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
    EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");

    // A slow core: its own answer, with the request's id, and the command runs.
    scriptRunBundles(Json{{"delay_ms", kSlowCoreDelayMillis}});
    const Json slow = readJSONOrThrow(agent->ask(runRequest));
    ASSERT_EQ(slow["authorized"], true) << slow;
    const std::string requestID = textField(slow["result"], "request_id");
    EXPECT_FALSE(requestID.empty()) << slow;
    EXPECT_TRUE(testing::eventually([&] { return runs() == "run\n"; })) << runs();
    Json outcome;
    EXPECT_TRUE(testing::eventually([&] {
        outcome = readJSONOrThrow(agent->ask(mcpRequest("GET", "/v1/requests/" + requestID, nullptr)));
        return outcome["result"].value("status", "") == "completed";
    })) << outcome;
    EXPECT_EQ(outcome["result"]["result"]["status"], "inject_delivered") << outcome;

    // A core slower than the whole limit, then one that drops the connection once it took the
    // request: the same answer, that the core may have taken it; and it had.
    for (const Json& script : {Json{{"delay_ms", kSilentCoreDelayMillis}}, Json{{"drop", true}}}) {
        scriptRunBundles(script);
        EXPECT_EQ(readJSONOrThrow(agent->ask(runRequest)), requestOutcomeUnknownReply()) << script;
    }
    EXPECT_TRUE(testing::eventually([&] { return runs() == "run\nrun\nrun\n"; })) << runs();
    EXPECT_EQ(machine->core().control("GET", "/_dev/secret-actions")["requests"].size(), 3u);
    EXPECT_EQ(agent->finish(), 0);
}

}  // namespace
}  // namespace corvane
