#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "actuator/browser_channel/delivery_job_records.hpp"
#include "platform/paths/paths.hpp"
#include "tests/end_to_end/main_job_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace corvane {
namespace {

using testing::MainJob;

// Waits an agent asks for before the test gives up on the run: each is held by the core for up to
// ten seconds, so six cover a minute of a loaded machine.
constexpr int kOutcomeWaits = 6;
// The acknowledgement retries shortened for the service these tests start: a first pause of a fifth
// of a second and a window of two seconds, a few of the poller's ticks.
const std::map<std::string, std::string> kShortRetries{{"CORVANE_TEST_DELIVERY_ACK_FIRST_RETRY_MS", "200"},
                                                       {"CORVANE_TEST_DELIVERY_ACK_RETRY_WINDOW_MS", "2000"}};

class DeliveryJobOutcomes : public MainJob {
protected:
    // A run bundle that appends a line to `evidence` each time it runs.
    Json countingRunBundle(const std::string& evidence) const {
        return Json{{"delivery_target_id", "this-machine"},
                    {"command", "count the runs"},
                    {"working_directory", machine->home().path()},
                    {"command_descriptor",
                     testing::simpleCommandDescriptor(
                         {"/bin/sh", "-c", "echo run >>\"$0\"; printf 'token=%s\\n' \"$API_TOKEN\"", evidence})},
                    {"bindings",
                     {{{"binding_name", "token"}, {"item_id", "item-token"}, {"field_name", "api_token"},
                       {"env_var", "API_TOKEN"}}}}};
    }
    // Asks for the run bundle; its request id.
    std::string requestRunBundle(testing::AgentSession& agent, const Json& body) {
        const Json queued = readJSONOrThrow(agent.ask(mcpRequest("POST", "/v1/vault/secret-actions/run-bundles", body)));
        EXPECT_EQ(queued["authorized"], true) << queued;
        return textField(memberOrNull(queued, "result"), "request_id");
    }
    // The agent's wait for the request's outcome, asked again while the core answers "pending".
    Json outcomeOf(testing::AgentSession& agent, const std::string& requestID) {
        Json outcome;
        for (int wait = 0; wait < kOutcomeWaits; ++wait) {
            outcome = readJSONOrThrow(agent.ask(mcpRequest("GET", "/v1/requests/" + requestID + "/wait", nullptr)));
            if (!outcome.contains("result") || outcome["result"].value("status", "") != "pending") break;
        }
        return outcome;
    }
    Json jobs() { return machine->core().control("GET", "/_dev/delivery-jobs"); }
    void answerAcknowledgements(const Json& answer) {
        machine->core().control("POST", "/_dev/delivery-jobs/ack-answers", answer);
    }
    // Leaves a record as an earlier run would have, for a job this core never served.
    static void plantRecord(const std::string& jobID, const std::string& machineID) {
        const std::string records = requesterDeliveryJobRecordsDirectory();
        paths::ensureDirectory(records, 0700);
        testing::writeTextFile(records + "/" + jobID + ".json", Json{{"job_id", jobID},
                                                                     {"capability", "native_action_actuator"},
                                                                     {"delivery_action", "run_bundle"},
                                                                     {"seeded_machine_id", machineID}}
                                                                    .dump());
    }
    // How many requests the core received on this path.
    std::size_t requestsTo(const std::string& path) {
        std::size_t count = 0;
        for (const Json& entry : machine->core().journal()) count += entry.value("path", "") == path ? 1 : 0;
        return count;
    }
    std::string seededMachineID() const {
        return textField(readJSONOrThrow(testing::readTextFile(machine->configurationPath())), "seeded_machine_id");
    }
};

// Records an earlier run left, each of whose acknowledgements the core answers otherwise than with
// 2xx, 400, 404 or 409 for good (a session refused even after its renewal, 403, 410, 422, a lasting
// 503, a connection dropped without an answer), and one taken under a machine enrolled before: none
// of them holds the agent's new run bundle back beyond the retry window. Each is set aside with the
// core's last answer and named in a line; the one of the earlier machine is never sent.
TEST_F(DeliveryJobOutcomes, LeftoversTheCoreNeverTakesAreSetAsideAndNewJobsRun) {
    enrolled();
    approvingAgents();
    ASSERT_EQ(machine->stopService(), 0);
    struct Case {
        std::string jobID;
        Json answer;
        std::string lastAnswer;
    };
    const std::vector<Case> cases{
        {"job_left_401", {{"status", 401}}, "http_401"},
        {"job_left_403", {{"status", 403}}, "http_403"},
        {"job_left_410", {{"status", 410}}, "http_410"},
        {"job_left_422", {{"status", 422}}, "http_422"},
        {"job_left_503", {{"status", 503}}, "http_503"},
        {"job_left_dropped", {{"drop", true}}, "CorvaneRequesterRuntime#70"},
    };
    for (const Case& c : cases) {
        plantRecord(c.jobID, seededMachineID());
        Json answer = c.answer;
        answer["job_id"] = c.jobID;
        answerAcknowledgements(answer);
    }
    plantRecord("job_of_an_earlier_machine", "seeded-machine-before-reset");
    ASSERT_TRUE(machine->startService(kShortRetries)) << machine->serviceErrors();

    const std::string evidence = machine->home().path() + "/runs";
    const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
    EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
    const std::string requestID = requestRunBundle(*agent, countingRunBundle(evidence));
    const Json outcome = outcomeOf(*agent, requestID);
    EXPECT_EQ(agent->finish(), 0);
    ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
    EXPECT_EQ(outcome["result"]["result"]["status"], "inject_delivered") << outcome;
    EXPECT_EQ(testing::readTextFile(evidence), "run\n");

    const std::string aside = requesterSetAsideDeliveryJobRecordsDirectory();
    const std::string journal = machine->serviceJournal();
    const Json all = jobs();
    for (const Case& c : cases) {
        EXPECT_FALSE(std::filesystem::exists(requesterDeliveryJobRecordsDirectory() + "/" + c.jobID + ".json")) << c.jobID;
        const Json kept = readJSONOrThrow(testing::readTextFile(aside + "/" + c.jobID + ".json"));
        EXPECT_EQ(kept["set_aside"]["reason"], "retry_window_passed") << c.jobID;
        EXPECT_EQ(kept["set_aside"]["last_answer"], c.lastAnswer) << c.jobID;
        EXPECT_NE(journal.find("check=delivery_job_record_set_aside job=" + c.jobID +
                               " reason=retry_window_passed answer=" + c.lastAnswer),
                  std::string::npos)
            << c.jobID << "\n"
            << journal;
        std::size_t attempts = 0;
        for (const Json& refusal : all["refusals"]) attempts += refusal.value("job_id", "") == c.jobID ? 1 : 0;
        EXPECT_GE(attempts, 2U) << c.jobID << ": tried again before it was set aside";
    }
    const Json earlier = readJSONOrThrow(testing::readTextFile(aside + "/job_of_an_earlier_machine.json"));
    EXPECT_EQ(earlier["set_aside"]["reason"], "taken_under_another_custody");
    EXPECT_EQ(requestsTo("/v1/machine-seed/delivery-jobs/job_of_an_earlier_machine/ack"), 0U);
    // Each 401 is answered after the session was renewed and the acknowledgement sent once more.
    EXPECT_GE(requestsTo("/v1/machine-seed/delivery-jobs/job_left_401/ack"), 4U);
}

// The core does not take the acknowledgement of a run bundle that ran (it answers 503), and the
// actuator is killed while it waits to try again. The record kept the job's true outcome, so the
// next start sends that outcome, not a guess that the job was cut off; the command ran once.
TEST_F(DeliveryJobOutcomes, AnOutcomeKeptWhenItsAcknowledgementFailedIsSentAfterAKill) {
    enrolled();
    approvingAgents();
    answerAcknowledgements(Json{{"status", 503}});
    const std::string evidence = machine->home().path() + "/runs";
    std::string requestID;
    {
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        requestID = requestRunBundle(*agent, countingRunBundle(evidence));
        ASSERT_TRUE(testing::eventually([&] { return jobs()["refusals"].size() >= 1; }, testing::kServiceStartLimit))
            << jobs();
        ASSERT_EQ(::kill(machine->servicePID(), SIGKILL), 0);
        ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }, testing::kServiceStartLimit));
        agent->finish();
    }
    machine->stopService();
    EXPECT_EQ(testing::readTextFile(evidence), "run\n");

    answerAcknowledgements(Json::object());
    ASSERT_TRUE(machine->startService()) << machine->serviceErrors();
    const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
    const Json outcome = outcomeOf(*agent, requestID);
    EXPECT_EQ(agent->finish(), 0);
    ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
    const Json& acknowledged = outcome["result"]["result"];
    EXPECT_EQ(acknowledged["status"], "inject_delivered") << outcome;
    EXPECT_EQ(acknowledged["message"], nullptr);
    EXPECT_EQ(acknowledged["details"]["exit_code"], 0);
    EXPECT_EQ(acknowledged["details"]["command_output"]["stdout"], "token=[REDACTED]\n");
    EXPECT_EQ(testing::readTextFile(evidence), "run\n") << "the command ran once";
    EXPECT_TRUE(std::filesystem::is_empty(requesterDeliveryJobRecordsDirectory()));
}

// Two jobs that are refused without running say why, to the agent in the acknowledgement's details
// and in a line of the service: one whose grant the actuator held before it restarted, and one
// whose record cannot be written (the records' directory takes no new file).
TEST_F(DeliveryJobOutcomes, AJobRefusedWithoutRunningTellsWhy) {
    enrolled();
    approvingAgents();
    const std::string evidence = machine->home().path() + "/runs";
    // The core holds the job back until the actuator has restarted.
    machine->core().control("POST", "/_dev/delivery-jobs/hold", Json{{"capability", "native-action"}, {"held", true}});
    std::string requestID;
    {
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        requestID = requestRunBundle(*agent, countingRunBundle(evidence));
        agent->finish();
    }
    ASSERT_EQ(machine->stopService(), 0);
    ASSERT_TRUE(machine->startService()) << machine->serviceErrors();
    machine->core().control("POST", "/_dev/delivery-jobs/hold", Json{{"capability", "native-action"}, {"held", false}});

    const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
    EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
    Json outcome = outcomeOf(*agent, requestID);
    ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
    EXPECT_EQ(outcome["result"]["result"]["status"], "inject_failed") << outcome;
    EXPECT_EQ(outcome["result"]["result"]["message"], nullptr);
    EXPECT_EQ(outcome["result"]["result"]["details"]["failure_reason"],
              "not run: the actuator restarted before the job started");
    const std::string restartedJob = jobs()["acknowledgements"][0]["job_id"];
    EXPECT_NE(machine->serviceJournal().find("check=delivery_job_not_run_actuator_restarted job=" + restartedJob),
              std::string::npos)
        << machine->serviceJournal();

    ASSERT_EQ(::chmod(requesterDeliveryJobRecordsDirectory().c_str(), 0500), 0);
    requestID = requestRunBundle(*agent, countingRunBundle(evidence));
    outcome = outcomeOf(*agent, requestID);
    EXPECT_EQ(agent->finish(), 0);
    ::chmod(requesterDeliveryJobRecordsDirectory().c_str(), 0700);
    ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
    EXPECT_EQ(outcome["result"]["result"]["status"], "inject_failed") << outcome;
    EXPECT_EQ(outcome["result"]["result"]["details"]["failure_reason"],
              "not run: the job could not be recorded before it started");
    const std::string unrecordedJob = jobs()["acknowledgements"][1]["job_id"];
    EXPECT_NE(machine->serviceJournal().find("check=delivery_job_not_recorded job=" + unrecordedJob), std::string::npos)
        << machine->serviceJournal();
    EXPECT_FALSE(std::filesystem::exists(evidence)) << "neither command ran";
}

}  // namespace
}  // namespace corvane
