#include <signal.h>
#include <string>
#include <vector>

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

// The core is slow only where the request itself is not: the machine session's exchange, which an
// agent already paired meets in its first request after every connection, and a wait for an
// outcome. Neither is a request the core may have taken: the agent hears a plain failure, and asks
// again. A core that took the request and whose answer cannot be read, or that a gateway in front of
// it answered for, may have taken it: the agent hears so, and the command ran. A wait whose request
// id is missing is no route and never reaches the core. The service's lines say which was which.
TEST_F(MainJob, AnAgentIsToldTheCoreMayHaveTakenOnlyARequestThatLeft) {
    enrolled();
    approvingAgents();
    ASSERT_EQ(machine->stopService(), 0);
    ASSERT_TRUE(machine->startService({{"CORVANE_TEST_AGENT_WAIT_DIVISOR", kWaitDivisor}}));
    testing::ScopedEnvironment shorterForTheController("CORVANE_TEST_AGENT_WAIT_DIVISOR", kWaitDivisor);

    const std::string evidence = machine->home().path() + "/runs";
    const Json runRequest = mcpRequest("POST", kRunBundlesPath, countingRunBundle(evidence));
    const Json plainFailure{{"authorized", false}, {"error", "requester request failed"}};
    auto runs = [&] { return testing::readTextFile(evidence); };
    auto requestsTo = [&](const std::string& path) {
        std::size_t count = 0;
        for (const Json& entry : machine->core().journal()) count += entry.value("path", "") == path ? 1 : 0;
        return count;
    };
    auto secretActions = [&] { return machine->core().control("GET", "/_dev/secret-actions")["requests"].size(); };
    // The agent is paired once; every connection after that opens its machine session in its first
    // relayed request. (A connection's job poller starts only once a relayed request was answered:
    // the slow exchange below is the relay's.)
    EXPECT_EQ(readJSONOrThrow(machine->agentSession()->ask(connectRequest()))["result"]["status"], "completed");
    const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();

    machine->core().control("POST", "/_dev/script",
                            Json{{"path", "/v1/machine-seed/session-exchange"}, {"delay_ms", kSilentCoreDelayMillis}});
    EXPECT_EQ(readJSONOrThrow(agent->ask(runRequest)), plainFailure);
    EXPECT_EQ(requestsTo(kRunBundlesPath), 0u) << "the request never left";
    EXPECT_EQ(secretActions(), 0u);

    // Asked again, the request goes; its job held back, a wait for its outcome outlasts the relay.
    machine->core().control("POST", "/_dev/delivery-jobs/hold", Json{{"capability", "native-action"}, {"held", true}});
    const Json taken = readJSONOrThrow(agent->ask(runRequest));
    ASSERT_EQ(taken["authorized"], true) << taken;
    const std::string requestID = textField(taken["result"], "request_id");
    EXPECT_EQ(readJSONOrThrow(agent->ask(mcpRequest("GET", "/v1/requests/" + requestID + "/wait", nullptr))),
              plainFailure);
    machine->core().control("POST", "/_dev/delivery-jobs/hold", Json{{"capability", "native-action"}, {"held", false}});
    EXPECT_TRUE(testing::eventually([&] { return runs() == "run\n"; })) << runs();

    // The core took each of these; what came back says nothing of what it did.
    const std::vector<Json> answers{
        Json{{"status", 202}, {"raw", "<html>accepted</html>"}},
        Json{{"status", 502}, {"raw", "<html>Bad Gateway</html>"}},
        Json{{"status", 503}, {"raw", "<html>Service Unavailable</html>"}},
        Json{{"status", 504}, {"raw", "<html>Gateway Timeout</html>"}},
    };
    for (Json answer : answers) {
        answer["path"] = kRunBundlesPath;
        answer["method"] = "POST";
        machine->core().control("POST", "/_dev/script", answer);
        EXPECT_EQ(readJSONOrThrow(agent->ask(runRequest)), requestOutcomeUnknownReply()) << answer;
    }
    EXPECT_EQ(secretActions(), 1u + answers.size());
    EXPECT_TRUE(testing::eventually([&] { return runs() == "run\nrun\nrun\nrun\nrun\n"; })) << runs();

    // The wait line an agent fills with an id it never got.
    EXPECT_EQ(readJSONOrThrow(agent->ask(mcpRequest("GET", "/v1/requests//wait", nullptr))), plainFailure);
    EXPECT_EQ(requestsTo("/v1/requests//wait"), 0u);

    const std::string lines = machine->serviceJournal();
    // Only the route was refused; each lost answer is logged as lost, and as one the core may have
    // taken only where the request itself left.
    for (const char* line :
         {"stage=core_answer_not_delivered check=agent_request_answer_lost reason=machine_session_answer_lost\n",
          "stage=core_answer_not_delivered check=agent_request_answer_lost reason=core_answer_lost_for_a_read\n",
          "stage=core_answer_not_delivered check=agent_request_outcome_unknown reason=core_answer_lost\n",
          "stage=secret_use_not_authorized check=agent_request_refused reason=route_not_allowed\n"}) {
        EXPECT_NE(lines.find(line), std::string::npos) << line << lines;
    }
    for (const char* line : {"check=agent_request_refused reason=machine_session_answer_lost",
                             "check=agent_request_refused reason=core_answer_lost",
                             "stage=secret_use_not_authorized check=agent_request_outcome_unknown"}) {
        EXPECT_EQ(lines.find(line), std::string::npos) << line << "\n" << lines;
    }

    // The actuator dies while the core holds a request it took: the agent's text says what its
    // reason code says, that the core may have taken it, and then what became of the actuator.
    machine->core().control("POST", "/_dev/script",
                            Json{{"path", kRunBundlesPath}, {"method", "POST"}, {"delay_ms", kSlowCoreDelayMillis}});
    agent->send(runRequest);
    ASSERT_TRUE(testing::eventually([&] { return secretActions() == 2u + answers.size(); }));
    ASSERT_EQ(::kill(machine->servicePID(), SIGKILL), 0);
    EXPECT_EQ(readJSONOrThrow(agent->nextLine()),
              requestOutcomeUnknownReply("the core may have taken this request: the requester actuator connection "
                                         "failed before its answer"));
    ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }));
    EXPECT_EQ(agent->finish(), 0);
    machine->stopService();
}

}  // namespace
}  // namespace corvane
