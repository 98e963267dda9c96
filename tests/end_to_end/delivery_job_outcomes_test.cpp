#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "actuator/browser_channel/delivery_job_records.hpp"
#include "platform/clock/clock.hpp"
#include "platform/paths/paths.hpp"
#include "platform/text/terminal_text.hpp"
#include "tests/end_to_end/main_job_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/planted_files.hpp"
#include "tests/support/stopped_keeper.hpp"
#include "tests/support/user_processes.hpp"

namespace corvane {
namespace {

using testing::MainJob;

// The acknowledgement retries shortened for the service these tests start: a first pause of a fifth
// of a second and a window of two seconds, a few of the poller's ticks.
const std::map<std::string, std::string> kShortRetries{{"CORVANE_TEST_DELIVERY_ACK_FIRST_RETRY_MS", "200"},
                                                       {"CORVANE_TEST_DELIVERY_ACK_RETRY_WINDOW_MS", "2000"}};

class DeliveryJobOutcomes : public MainJob {
protected:
    // A run bundle that appends a line to `evidence` each time it runs and prints its token, which
    // must come back redacted.
    Json countingRunBundle(const std::string& evidence) const {
        return MainJob::countingRunBundle(evidence, "echo run >>\"$0\"; printf 'token=%s\\n' \"$API_TOKEN\"");
    }
    // Asks for the run bundle; its request id.
    std::string requestRunBundle(testing::AgentSession& agent, const Json& body) {
        const Json queued = readJSONOrThrow(agent.ask(mcpRequest("POST", "/v1/vault/secret-actions/run-bundles", body)));
        EXPECT_EQ(queued["authorized"], true) << queued;
        return textField(memberOrNull(queued, "result"), "request_id");
    }
    // An agent connects, asks for a counting run bundle over `evidence` and hears it delivered.
    void agentRunBundleDelivered(const std::string& evidence) {
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        const std::string requestID = requestRunBundle(*agent, countingRunBundle(evidence));
        const Json outcome = outcomeOf(*agent, requestID);
        EXPECT_EQ(agent->finish(), 0);
        ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
        EXPECT_EQ(outcome["result"]["result"]["status"], "inject_delivered") << outcome;
    }
    Json jobs() { return machine->core().control("GET", "/_dev/delivery-jobs"); }
    void answerAcknowledgements(const Json& answer) {
        machine->core().control("POST", "/_dev/delivery-jobs/ack-answers", answer);
    }
    // Leaves a record as an earlier run would have, for a job this core never served; `more` is
    // appended after its first line.
    static void plantRecord(const std::string& jobID, const std::string& machineID, const std::string& more = "") {
        const std::string records = requesterDeliveryJobRecordsDirectory();
        paths::ensureDirectory(records, 0700);
        testing::writeTextFile(records + "/" + jobID + ".json", Json{{"job_id", jobID},
                                                                     {"capability", "native_action_actuator"},
                                                                     {"delivery_action", "run_bundle"},
                                                                     {"seeded_machine_id", machineID}}
                                                                        .dump() +
                                                                    "\n" + more);
    }
    // How many requests the core received on this path.
    std::size_t requestsTo(const std::string& path) {
        std::size_t count = 0;
        for (const Json& entry : machine->core().journal()) count += entry.value("path", "") == path ? 1 : 0;
        return count;
    }
    // A run bundle of the given shell script, with the token bound; $0 is `evidence`.
    Json scriptRunBundle(const std::string& script, const std::string& evidence) const {
        return MainJob::countingRunBundle(evidence, script);
    }
    // The processes of this user running `sleep <seconds>`, for each of the given durations.
    static std::vector<pid_t> sleepers(const std::vector<std::string>& durations) {
        return testing::processesOfThisUser([&](const std::string& command) {
            for (const std::string& duration : durations) {
                if (command == std::string("sleep\0", 6) + duration + std::string(1, '\0')) return true;
            }
            return false;
        });
    }
    // Whatever way the test ends: kills the sleepers of `durations` still running, and reaps the
    // processes the test adopted as their subreaper.
    struct LeftoverSleepers {
        ~LeftoverSleepers() {
            for (const pid_t pid : sleepers(durations)) ::kill(pid, SIGKILL);
            for (const pid_t pid : adopted) ::waitpid(pid, nullptr, 0);
        }
        std::vector<std::string> durations;
        std::vector<pid_t> adopted;
    };
    std::string seededMachineID() const {
        return textField(readJSONOrThrow(testing::readTextFile(machine->configurationPath())), "seeded_machine_id");
    }
};

// Records an earlier run left, each of whose acknowledgements the core answers otherwise than with
// 2xx, 400, 404 or 409 for good (a session refused even after its renewal, 403, 410, 422, a lasting
// 503, a connection dropped without an answer), and one taken under a machine enrolled before: none
// of them holds the agent's new run bundle back. Each is set aside with the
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
    ASSERT_NO_FATAL_FAILURE(agentRunBundleDelivered(evidence));
    EXPECT_EQ(testing::readTextFile(evidence), "run\n");

    const std::string aside = requesterSetAsideDeliveryJobRecordsDirectory();
    const auto setAsideLine = [](const Case& c) {
        return "check=delivery_job_record_set_aside job=" + c.jobID + " reason=retry_window_passed answer=" + c.lastAnswer;
    };
    // The retries go on beside the agent's job until each window has passed.
    ASSERT_TRUE(testing::eventually(
        [&] {
            const std::string lines = machine->serviceJournal();
            for (const Case& c : cases) {
                if (lines.find(setAsideLine(c)) == std::string::npos) return false;
            }
            return true;
        },
        testing::kServiceStartLimit))
        << machine->serviceJournal();
    const std::string journal = machine->serviceJournal();
    const Json all = jobs();
    for (const Case& c : cases) {
        EXPECT_FALSE(std::filesystem::exists(requesterDeliveryJobRecordsDirectory() + "/" + c.jobID + ".json")) << c.jobID;
        const Json kept = readJSONOrThrow(testing::readTextFile(aside + "/" + c.jobID + ".json"));
        EXPECT_EQ(kept["set_aside"]["reason"], "retry_window_passed") << c.jobID;
        EXPECT_EQ(kept["set_aside"]["last_answer"], c.lastAnswer) << c.jobID;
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
    EXPECT_NE(machine->serviceJournal().find("check=delivery_job_not_recorded job=" + unrecordedJob +
                                             " error=NSPOSIXErrorDomain#13 (Permission denied)"),
              std::string::npos)
        << machine->serviceJournal();
    EXPECT_FALSE(std::filesystem::exists(evidence)) << "neither command ran";
}

// Records that wait on the core hold no new job back, and their retries run on their own schedule,
// with no agent connected: a record the core keeps refusing (503 for good) stays pending while an
// agent's run bundle is taken, run and acknowledged at once; a record the core refuses at the
// service's start is tried again a second later though no agent ever connected; and a record whose
// kept first failure lies beyond the retry window is set aside at its first failed attempt, not
// given a new window by the restart.
TEST_F(DeliveryJobOutcomes, PendingRecordsHoldNoJobBackAndAreRetriedWithoutAnAgent) {
    enrolled();
    approvingAgents();
    ASSERT_EQ(machine->stopService(), 0);
    const std::string machineID = seededMachineID();
    plantRecord("job_refused", machineID);
    plantRecord("job_retried", machineID);
    const std::int64_t longAgo = currentClock().wallMilliseconds() - kDeliveryJobAcknowledgementRetryWindowMillis - 1000;
    plantRecord("job_window_over", machineID, Json{{"first_failed_at_epoch_ms", longAgo}}.dump() + "\n");
    for (const std::string jobID : {"job_refused", "job_retried", "job_window_over"}) {
        answerAcknowledgements(Json{{"job_id", jobID}, {"status", 503}});
    }
    ASSERT_TRUE(machine->startService()) << machine->serviceErrors();

    ASSERT_TRUE(testing::eventually(
        [&] { return requestsTo("/v1/machine-seed/delivery-jobs/job_retried/ack") >= 2; }, testing::kServiceStartLimit))
        << "retried with no agent connected";
    const std::string aside = requesterSetAsideDeliveryJobRecordsDirectory();
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(aside + "/job_window_over.json"); },
                                    testing::kServiceStartLimit));
    EXPECT_EQ(readJSONOrThrow(testing::readTextFile(aside + "/job_window_over.json"))["set_aside"]["reason"],
              "retry_window_passed");
    EXPECT_EQ(requestsTo("/v1/machine-seed/delivery-jobs/job_window_over/ack"), 1U);

    const std::string evidence = machine->home().path() + "/runs";
    ASSERT_NO_FATAL_FAILURE(agentRunBundleDelivered(evidence));
    EXPECT_TRUE(std::filesystem::exists(requesterDeliveryJobRecordsDirectory() + "/job_refused.json"))
        << "the new job ran while the refused record waited";
}

// A job that expires before any machine took it is over: the agent waiting on it hears that it
// expired, the job is not served afterwards, and its command never runs.
TEST_F(DeliveryJobOutcomes, AnAgentWaitingOnAJobThatExpiredUntakenHearsItExpired) {
    enrolled();
    approvingAgents();
    machine->core().control("POST", "/_dev/delivery-jobs/hold", Json{{"capability", "native-action"}, {"held", true}});
    const std::string evidence = machine->home().path() + "/runs";
    const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
    EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
    const std::string requestID = requestRunBundle(*agent, countingRunBundle(evidence));
    const std::string jobID = jobs()["queued"]["native-action"][0]["job_id"];
    machine->core().control("POST", "/_dev/delivery-jobs/expiry",
                            Json{{"job_id", jobID}, {"expires_at_epoch_ms", currentClock().wallMilliseconds() - 1}});
    const Json outcome = outcomeOf(*agent, requestID);
    ASSERT_EQ(outcome["result"].value("status", ""), "expired") << outcome;
    EXPECT_EQ(outcome["result"]["error"], "the delivery job expired before the machine acknowledged it");
    machine->core().control("POST", "/_dev/delivery-jobs/hold", Json{{"capability", "native-action"}, {"held", false}});
    EXPECT_TRUE(testing::eventually([&] { return jobs()["queued"]["native-action"].empty(); }));
    EXPECT_EQ(agent->finish(), 0);
    EXPECT_TRUE(jobs()["served"].empty());
    EXPECT_FALSE(std::filesystem::exists(evidence));
}

// The actuator is killed at moments spread over a run bundle's job, from its take to its
// acknowledgement, and started again each time. Every job's agent hears an outcome; a job answered
// "not run" never ran its command, no command runs twice, and no record or temporary file is left
// once the outcome reached the core. The kills go on (a bounded number more) until one has landed
// between the take and the command's start, whose job must be answered "not run", and one after it.
TEST_F(DeliveryJobOutcomes, EveryJobIsAnsweredTrulyAfterAKillAtAnyMomentOfIt) {
    enrolled();
    approvingAgents();
    // Milliseconds after the job's record appeared: the record, the grant's spending, the command's
    // start and run, the outcome kept, the acknowledgement.
    const std::vector<int> delays{0, 10, 25, 50, 80, 120, 180, 260, 400};
    // Enough rounds of those moments for kills to land both before and after the command's start on
    // a machine of any speed.
    constexpr std::size_t kMostKills = 24;
    const std::string notRun = "not run: the requester actuator stopped before the job's command started";
    const std::string unknown = "the outcome is unknown: the requester actuator stopped while the job ran";
    std::map<std::string, int> seen;
    const auto bothSeen = [&] { return seen["not run"] > 0 && seen["delivered"] + seen["unknown"] > 0; };
    for (std::size_t i = 0; i < kMostKills && (i < delays.size() || !bothSeen()); ++i) {
        const std::string evidence = machine->home().path() + "/runs-" + std::to_string(i);
        std::string requestID;
        {
            const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
            EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
            requestID = requestRunBundle(*agent, countingRunBundle(evidence));
            // From the moment the job's record exists: a job whose reply the actuator never read is
            // the core's to expire, not a record's to tell.
            ASSERT_TRUE(testing::eventually(
                [&] {
                    std::error_code ignored;
                    for (const auto& entry :
                         std::filesystem::directory_iterator(requesterDeliveryJobRecordsDirectory(), ignored)) {
                        if (entry.path().extension() == ".json") return true;
                    }
                    return false;
                },
                testing::kServiceStartLimit));
            ::usleep(static_cast<useconds_t>(delays[i % delays.size()]) * 1000);
            ASSERT_EQ(::kill(machine->servicePID(), SIGKILL), 0);
            ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }, testing::kServiceStartLimit));
            agent->finish();
        }
        machine->stopService();
        ASSERT_TRUE(machine->startService()) << machine->serviceErrors();
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        const Json outcome = outcomeOf(*agent, requestID);
        EXPECT_EQ(agent->finish(), 0);
        ASSERT_EQ(outcome["result"].value("status", ""), "completed") << "kill " << i << ": " << outcome;
        const Json& acknowledged = outcome["result"]["result"];
        const std::string runs = std::filesystem::exists(evidence) ? testing::readTextFile(evidence) : "";
        EXPECT_TRUE(runs == "" || runs == "run\n") << "kill " << i << ": the command ran once at most";
        const std::string reason = acknowledged["details"].value("failure_reason", "");
        if (acknowledged["status"] == "inject_delivered") {
            EXPECT_EQ(runs, "run\n") << i;
            ++seen["delivered"];
        } else {
            EXPECT_TRUE(reason == notRun || reason == unknown) << "kill " << i << ": " << outcome;
            if (reason == notRun) {
                EXPECT_EQ(runs, "") << "kill " << i << ": answered not run, yet it ran";
            }
            ++seen[reason == notRun ? "not run" : "unknown"];
        }
        ASSERT_TRUE(testing::eventually(
            [&] {
                for (const auto& entry : std::filesystem::directory_iterator(requesterDeliveryJobRecordsDirectory())) {
                    if (entry.is_regular_file()) return false;
                }
                return true;
            },
            testing::kServiceStartLimit))
            << "kill " << i << ": a record or temporary file is left";
    }
    std::string tally;
    for (const auto& [kind, count] : seen) tally += kind + "=" + std::to_string(count) + " ";
    EXPECT_GE(seen["not run"], 1) << "no kill landed before a command's start: " << tally;
    EXPECT_GE(seen["delivered"] + seen["unknown"], 1) << "no kill landed after a command's start: " << tally;
    std::printf("outcomes after the kills: %s\n", tally.c_str());
}

// Nothing a job started outlives its outcome, with real processes: a command that kills its own
// keeper after it started a background sleep and one in a session of its own, then execs a long
// sleep; and a command whose background children (one of them in a session of its own) are left
// when the actuator itself is killed mid-job, until the next start ends them.
//
// The test stands where a service manager stands above the service: a child subreaper, as a user's
// service manager is. What the killed actuator leaves lands on the test, not on whatever runs the
// test (which may end what it adopts, and would hide that it was left); the test reaps it.
TEST_F(DeliveryJobOutcomes, NothingAJobStartedOutlivesItsOutcome) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    enrolled();
    approvingAgents();
    const std::vector<std::string> keeperKilled{"3011", "3012", "3014"};
    const std::vector<std::string> actuatorKilled{"3021", "3022", "3023"};
    LeftoverSleepers cleanup{{"3011", "3012", "3014", "3021", "3022", "3023"}, {}};
    const std::string evidence = machine->home().path() + "/started";
    {
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        const std::string requestID = requestRunBundle(
            *agent, scriptRunBundle("setsid sleep 3011 & sleep 3012 & sleep 0.2; kill -KILL $PPID; exec sleep 3014", evidence));
        const Json outcome = outcomeOf(*agent, requestID);
        ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
        EXPECT_TRUE(testing::eventually([&] { return sleepers(keeperKilled).empty(); }, std::chrono::seconds(10)))
            << sleepers(keeperKilled).size() << " processes of the job outlived its outcome";

        requestRunBundle(*agent, scriptRunBundle("setsid sleep 3021 & sleep 3022 & sleep 0.2; echo started >\"$0\"; exec sleep 3023",
                                                 evidence));
        ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(evidence); }, testing::kServiceStartLimit));
        // Its keeper stopped first (stopped_keeper.hpp), so the background children outlive the actuator.
        ASSERT_TRUE(testing::eventually([&] { return sleepers({"3023"}).size() == 1; }));
        const std::vector<pid_t> command = sleepers({"3023"});
        ASSERT_GT(testing::stopKeeperOf(command[0]), 1);
        ASSERT_EQ(::kill(machine->servicePID(), SIGKILL), 0);
        ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }, testing::kServiceStartLimit));
        agent->finish();
    }
    machine->stopService();
    cleanup.adopted = sleepers({"3021", "3022"});
    EXPECT_FALSE(cleanup.adopted.empty()) << "the cut-off job's background children outlived the actuator";
    ASSERT_TRUE(machine->startService()) << machine->serviceErrors();
    EXPECT_TRUE(testing::eventually([&] { return sleepers(actuatorKilled).empty(); }, std::chrono::seconds(10)))
        << sleepers(actuatorKilled).size() << " processes of the cut-off job outlived the next start";
}

// Record lines whose members have another JSON type than their own (a damaged record, or any
// process of the user writing among the records) end neither the service nor its reading of the
// records. Planted while the service runs, they meet the retry thread at the round a failed
// acknowledgement wakes it for: the service goes on, and the agent whose job's acknowledgement
// failed hears its outcome. Planted beside the record of a job cut off by a kill of the actuator
// (the test stands where a service manager stands, as above), they are read at the next start:
// the cut-off job's leftover processes are ended and its agent hears its outcome; a record whose
// members have other types is sent, each such member read as absent, a record that cannot be read
// at all is named in a line and answered as unreadable, and kept first failures in the future or
// before 1970 count as now.
TEST_F(DeliveryJobOutcomes, RecordLinesOfOtherTypesEndNeitherTheServiceNorItsReadingOfTheRecords) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    enrolled();
    approvingAgents();
    const std::vector<std::string> cutOff{"3031", "3032", "3033"};
    LeftoverSleepers cleanup{{"3031", "3032", "3033"}, {}};
    ASSERT_EQ(machine->stopService(), 0);
    ASSERT_TRUE(machine->startService(kShortRetries)) << machine->serviceErrors();
    const std::string machineID = seededMachineID();
    const std::string wrongTypes = R"({"command_starting":1})" "\n" R"({"command_starting":null})" "\n"
                                   R"({"command_starting":"yes"})" "\n" R"({"acknowledgement":"delivered"})" "\n"
                                   R"({"first_failed_at_epoch_ms":"yesterday"})" "\n" "null\n" R"("a line")" "\n";
    const auto plantWrongTypes = [&](const std::string& jobID) {
        plantRecord(jobID, machineID, wrongTypes);
        // And one whose first line's own member has another type.
        const std::string records = requesterDeliveryJobRecordsDirectory();
        testing::writeTextFile(records + "/" + jobID + "_first.json",
                               Json{{"job_id", jobID + "_first"}, {"capability", "native_action_actuator"},
                                    {"delivery_action", "run_bundle"}, {"seeded_machine_id", machineID},
                                    {"notes_command_start", "yes"}}
                                       .dump() +
                                   "\n" + wrongTypes);
    };

    plantWrongTypes("job_typed_while_running");
    answerAcknowledgements(Json{{"status", 503}});
    const std::string evidence = machine->home().path() + "/runs";
    {
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        const std::string requestID = requestRunBundle(*agent, countingRunBundle(evidence));
        // The job's acknowledgement was refused: the retry thread is woken, and meets the records.
        ASSERT_TRUE(testing::eventually([&] { return requestsTo("/v1/machine-seed/delivery-jobs/job_typed_while_running/ack") >= 1; },
                                        testing::kServiceStartLimit))
            << machine->serviceJournal();
        answerAcknowledgements(Json::object());
        Json outcome = outcomeOf(*agent, requestID);
        EXPECT_EQ(agent->finish(), 0);
        ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
        EXPECT_EQ(outcome["result"]["result"]["status"], "inject_delivered") << outcome;
        EXPECT_FALSE(machine->serviceEnded()) << machine->serviceErrors();
    }
    EXPECT_GE(requestsTo("/v1/machine-seed/delivery-jobs/job_typed_while_running_first/ack"), 1U);

    // A job cut off by a kill once its command started, its leftovers running.
    std::string requestID;
    {
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        const std::string started = machine->home().path() + "/started";
        requestID = requestRunBundle(
            *agent, scriptRunBundle("setsid sleep 3031 & sleep 3032 & sleep 0.2; echo started >\"$0\"; exec sleep 3033", started));
        ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(started); }, testing::kServiceStartLimit));
        ASSERT_EQ(::kill(machine->servicePID(), SIGKILL), 0);
        ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }, testing::kServiceStartLimit));
        agent->finish();
    }
    machine->stopService();
    cleanup.adopted = sleepers({"3031", "3032"});
    const std::string records = requesterDeliveryJobRecordsDirectory();
    std::string cutOffRecord;
    for (const auto& entry : std::filesystem::directory_iterator(records)) {
        if (entry.path().extension() == ".json" && !entry.path().filename().string().starts_with("job_typed")) {
            cutOffRecord = entry.path();
        }
    }
    ASSERT_FALSE(cutOffRecord.empty()) << "the cut-off job has no record";
    {
        std::ofstream appended(cutOffRecord, std::ios::app);
        appended << wrongTypes;
    }
    plantWrongTypes("job_typed_at_start");
    testing::writeTextFile(records + "/job_unreadable.json", "null\n" + wrongTypes);
    // Kept first failures no window can have begun at count as now: each is tried again within its
    // window from now, then set aside, neither retried for ever nor overflowing.
    const std::map<std::string, std::int64_t> keptTimes{
        {"job_failed_in_the_future", currentClock().wallMilliseconds() + 86'400'000},
        {"job_failed_before_1970", std::numeric_limits<std::int64_t>::min()}};
    for (const auto& [jobID, kept] : keptTimes) {
        plantRecord(jobID, machineID, Json{{"first_failed_at_epoch_ms", kept}}.dump() + "\n");
        answerAcknowledgements(Json{{"job_id", jobID}, {"status", 503}});
    }
    ASSERT_TRUE(machine->startService(kShortRetries)) << machine->serviceErrors();

    EXPECT_TRUE(testing::eventually([&] { return sleepers(cutOff).empty(); }, std::chrono::seconds(10)))
        << sleepers(cutOff).size() << " processes of the cut-off job outlived the next start";
    const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
    Json outcome = outcomeOf(*agent, requestID);
    EXPECT_EQ(agent->finish(), 0);
    ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
    EXPECT_EQ(outcome["result"]["result"]["details"]["failure_reason"],
              "the outcome is unknown: the requester actuator stopped while the job ran")
        << outcome;
    for (const std::string jobID : {"job_typed_at_start", "job_typed_at_start_first", "job_unreadable"}) {
        EXPECT_TRUE(testing::eventually([&] { return requestsTo("/v1/machine-seed/delivery-jobs/" + jobID + "/ack") >= 1; },
                                        testing::kServiceStartLimit))
            << jobID;
    }
    EXPECT_NE(machine->serviceJournal().find("check=delivery_job_record_unreadable file=job_unreadable.json"),
              std::string::npos)
        << machine->serviceJournal();
    for (const auto& [jobID, kept] : keptTimes) {
        const std::string aside = requesterSetAsideDeliveryJobRecordsDirectory() + "/" + jobID + ".json";
        ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(aside); }, testing::kServiceStartLimit))
            << jobID << ": " << machine->serviceJournal();
        EXPECT_EQ(readJSONOrThrow(testing::readTextFile(aside))["set_aside"]["reason"], "retry_window_passed") << jobID;
        EXPECT_GE(requestsTo("/v1/machine-seed/delivery-jobs/" + jobID + "/ack"), 2U) << jobID << ": tried again first";
    }
    EXPECT_FALSE(machine->serviceEnded()) << machine->serviceErrors();
}

// What any job's command can put among the records in a record's place: a named pipe (whose open
// for reading waits for a writer for good) and a socket. Planted while the service runs, they meet
// the retry thread at the round a failed acknowledgement wakes it for; planted before a start, the
// start's reading of the records. Each is never opened, named in a line with what it is, and set
// aside unsent, out of the records. The service listens and goes on serving: every agent hears its
// job's outcome.
TEST_F(DeliveryJobOutcomes, APipeOrSocketInARecordsPlaceIsRefusedAtOnceAndJobsGoOn) {
    enrolled();
    approvingAgents();
    ASSERT_EQ(machine->stopService(), 0);
    ASSERT_TRUE(machine->startService(kShortRetries)) << machine->serviceErrors();
    const std::string records = requesterDeliveryJobRecordsDirectory();
    const std::string aside = requesterSetAsideDeliveryJobRecordsDirectory();
    paths::ensureDirectory(records, 0700);
    const auto plant = [&](const std::string& when) {
        std::vector<std::string> names;
        for (const testing::NonFile kind : {testing::NonFile::fifo, testing::NonFile::socket}) {
            names.push_back("job_" + std::string(testing::nonFileWord(kind)) + "_" + when + ".json");
            testing::plantNonFile(kind, records + "/" + names.back());
        }
        return names;
    };
    // Each named with what it is, set aside, and gone from the records.
    const auto refusedAndSetAside = [&](const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            const std::string kind = name.substr(4, name.find('_', 4) - 4);
            EXPECT_TRUE(testing::eventually(
                [&] { return std::filesystem::exists(aside + "/" + name) && !std::filesystem::exists(records + "/" + name); },
                testing::kServiceStartLimit))
                << name << ": " << machine->serviceJournal();
            EXPECT_NE(machine->serviceJournal().find("check=delivery_job_record_unreadable file=" + name + " type=" + kind),
                      std::string::npos)
                << machine->serviceJournal();
        }
    };

    const std::vector<std::string> whileRunning = plant("running");
    answerAcknowledgements(Json{{"status", 503}});
    const std::string evidence = machine->home().path() + "/runs";
    {
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        const std::string requestID = requestRunBundle(*agent, countingRunBundle(evidence));
        // The job's acknowledgement was refused: the retry thread is woken, and meets the planted files.
        ASSERT_TRUE(testing::eventually([&] { return jobs()["refusals"].size() >= 1; }, testing::kServiceStartLimit))
            << jobs();
        answerAcknowledgements(Json::object());
        const Json outcome = outcomeOf(*agent, requestID);
        EXPECT_EQ(agent->finish(), 0);
        ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
        EXPECT_EQ(outcome["result"]["result"]["status"], "inject_delivered") << outcome;
    }
    refusedAndSetAside(whileRunning);
    ASSERT_NO_FATAL_FAILURE(agentRunBundleDelivered(evidence));

    ASSERT_EQ(machine->stopService(), 0);
    const std::vector<std::string> beforeAStart = plant("start");
    ASSERT_TRUE(machine->startService(kShortRetries)) << "the service never listened: " << machine->serviceErrors();
    ASSERT_NO_FATAL_FAILURE(agentRunBundleDelivered(evidence));
    refusedAndSetAside(beforeAStart);
    EXPECT_EQ(testing::readTextFile(evidence), "run\nrun\nrun\n");
}

// A kept first failure no window can have begun at (here a day ahead of the wall clock) gives the
// record one window, counted from the failure its first attempt adds, not a new one at every start,
// nor a later one once the clock has passed that line: started again a minute after that day (the
// actuator's clock moved on), the record is set aside at its next failure.
TEST_F(DeliveryJobOutcomes, AFirstFailureOutOfRangeGivesOneWindowNotOneAtEveryStart) {
    enrolled();
    approvingAgents();
    ASSERT_EQ(machine->stopService(), 0);
    const std::string jobID = "job_failed_tomorrow";
    const std::string ack = "/v1/machine-seed/delivery-jobs/" + jobID + "/ack";
    plantRecord(jobID, seededMachineID(),
                Json{{"first_failed_at_epoch_ms", currentClock().wallMilliseconds() + 86'400'000}}.dump() + "\n");
    answerAcknowledgements(Json{{"job_id", jobID}, {"status", 503}});
    ASSERT_TRUE(machine->startService()) << machine->serviceErrors();
    ASSERT_TRUE(testing::eventually([&] { return requestsTo(ack) >= 1; }, testing::kServiceStartLimit));
    ASSERT_EQ(machine->stopService(), 0);

    machine->setActuatorEnvironment("CORVANE_TEST_WALL_CLOCK_OFFSET_MS",
                                    std::to_string(86'400'000 + 60'000));
    ASSERT_TRUE(machine->startService()) << machine->serviceErrors();
    const std::string aside = requesterSetAsideDeliveryJobRecordsDirectory() + "/" + jobID + ".json";
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(aside); }, testing::kServiceStartLimit))
        << "given a new window: " << requestsTo(ack) << " attempts";
    EXPECT_EQ(readJSONOrThrow(testing::readTextFile(aside))["set_aside"]["reason"], "retry_window_passed");
    EXPECT_EQ(requestsTo(ack), 2U);
}

// Entries no poller wrote, each set aside unsent at its first round by its name and out of the
// records for good, whatever the core would answer of its id: directories named like records of
// jobs whose acknowledgement the core takes (2xx) and of jobs it has already (409), a name that is
// not UTF-8 (a file and a directory), a directory whose name leaves no room for the set-aside
// suffix, a readable record whose job id the acknowledgement's route cannot carry, and one of a
// kind no acknowledgement route allows. None is sent, each is named
// once, and a later start finds none of them: no round of the retries finds any due again.
TEST_F(DeliveryJobOutcomes, EntriesNoPollerWroteAreSetAsideAtTheirFirstRound) {
    enrolled();
    approvingAgents();
    ASSERT_EQ(machine->stopService(), 0);
    const std::string records = requesterDeliveryJobRecordsDirectory();
    const std::string aside = requesterSetAsideDeliveryJobRecordsDirectory();
    paths::ensureDirectory(records, 0700);
    const std::string notUTF8 = "job_\xff\xfe";
    // With ".json", the longest name a directory entry can have.
    const std::string longest = "job_" + std::string(246, 'd');
    const std::vector<std::string> directories{"job_directory_taken", "job_directory_had", notUTF8 + "_directory", longest};
    for (const std::string& directory : directories) {
        ASSERT_EQ(::mkdir((records + "/" + directory + ".json").c_str(), 0700), 0);
        testing::writeTextFile(records + "/" + directory + ".json/inside", "kept as it is");
    }
    testing::writeTextFile(records + "/" + notUTF8 + ".json", "{}\n");
    plantRecord("job.not.routable", seededMachineID());
    const std::string noRoute = "job_of_no_route";
    testing::writeTextFile(records + "/" + noRoute + ".json", Json{{"job_id", noRoute},
                                                                   {"capability", "browser"},
                                                                   {"delivery_action", "run_bundle"},
                                                                   {"seeded_machine_id", seededMachineID()}}
                                                                      .dump() +
                                                                  "\n");
    answerAcknowledgements(Json{{"job_id", "job_directory_taken"}, {"status", 200}});
    answerAcknowledgements(Json{{"job_id", "job_directory_had"}, {"status", 409}});
    answerAcknowledgements(Json{{"job_id", noRoute}, {"status", 200}});
    const auto posts = [&] {
        std::size_t count = 0;
        for (const std::string jobID : {"job_directory_taken", "job_directory_had", "job_of_no_route"}) {
            count += requestsTo("/v1/machine-seed/delivery-jobs/" + jobID + "/ack");
        }
        return count;
    };
    const std::vector<std::pair<std::string, std::string>> reasons{
        {"job_directory_taken", "no_regular_file"}, {"job_directory_had", "no_regular_file"},
        {notUTF8 + "_directory", "no_regular_file"}, {longest, "no_regular_file"},       {notUTF8, "file_names_no_job"},
        {"job.not.routable", "file_names_no_job"},   {noRoute, "kind_has_no_acknowledgement_route"}};
    ASSERT_TRUE(machine->startService(kShortRetries)) << machine->serviceErrors();

    // Each is out of the records once its set-aside copy is written and it is moved or removed.
    EXPECT_TRUE(testing::eventually(
        [&] {
            for (const auto& [name, reason] : reasons) {
                if (std::filesystem::exists(std::filesystem::symlink_status(records + "/" + name + ".json"))) return false;
            }
            return true;
        },
        testing::kServiceStartLimit))
        << "posts: " << posts() << "\n" << machine->serviceJournal();
    for (const auto& [name, reason] : reasons) {
        SCOPED_TRACE(name);
        const Json copy = readJSONOrThrow(testing::readTextFile(aside + "/" + name + ".json"));
        EXPECT_EQ(copy["set_aside"]["reason"], reason);
        EXPECT_EQ(copy["set_aside"]["last_answer"], "not_sent");
    }
    EXPECT_EQ(readJSONOrThrow(testing::readTextFile(aside + "/" + notUTF8 + ".json"))["job_id"], "job_\\xff\\xfe");
    for (const std::string& directory : directories) {
        EXPECT_EQ(testing::readTextFile(aside + "/" + setAsideDirectoryName(directory + ".json") + "/inside"), "kept as it is");
    }
    // Rounds of the retries come and go while an agent's job runs and is acknowledged: none sends them.
    const std::string evidence = machine->home().path() + "/runs";
    ASSERT_NO_FATAL_FAILURE(agentRunBundleDelivered(evidence));
    EXPECT_EQ(posts(), 0U);

    // Each named once, at the start that found it, and never again.
    const auto linesOf = [](const std::string& journal, const std::string& name) {
        const std::string line = "check=delivery_job_record_set_aside job=" + text::terminalSafeText(name) + " reason=";
        std::size_t lines = 0;
        for (std::size_t at = journal.find(line); at != std::string::npos; at = journal.find(line, at + 1)) ++lines;
        return lines;
    };
    for (const auto& [name, reason] : reasons) EXPECT_EQ(linesOf(machine->serviceJournal(), name), 1U) << name;

    ASSERT_EQ(machine->stopService(), 0);
    ASSERT_TRUE(machine->startService(kShortRetries)) << machine->serviceErrors();
    ASSERT_NO_FATAL_FAILURE(agentRunBundleDelivered(evidence));
    EXPECT_EQ(posts(), 0U);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(aside), std::filesystem::directory_iterator()), 11);
    for (const auto& [name, reason] : reasons) EXPECT_EQ(linesOf(machine->serviceJournal(), name), 0U) << name;
    EXPECT_EQ(machine->serviceJournal().find("delivery_job_record_not_set_aside"), std::string::npos);
}

// A command that kills its own keeper once it has built trees of processes three deep: in its
// group, in a session of its own (setsid), behind a double fork, and with SIGTERM ignored. The
// service, their subreaper, gets only the top of each tree when the keeper dies; each level below
// comes to it only as the one above dies. No process of any tree outlives the job's outcome.
TEST_F(DeliveryJobOutcomes, EveryTreeADeadKeeperLeftEndsWithItsJob) {
    enrolled();
    approvingAgents();
    const std::vector<std::string> trees{"3031", "3032", "3033", "3041", "3042", "3043",
                                         "3051", "3052", "3061", "3062", "3063", "3070"};
    LeftoverSleepers cleanup{trees, {}};
    // The command runs this file; each tree's deepest process leaves a mark once its levels exist.
    const std::string script = machine->home().path() + "/trees";
    testing::writeTextFile(script, R"(exec >/dev/null 2>&1
( ( (: >"$0.1"; exec sleep 3031) & exec sleep 3032) & exec sleep 3033) &
setsid sh -c '( (: >"$0.2"; exec sleep 3041) & exec sleep 3042) & exec sleep 3043' "$0" &
( ( (: >"$0.3"; exec sleep 3051) & exec sleep 3052) & exit 0)
( trap '' TERM; ( (: >"$0.4"; exec sleep 3061) & exec sleep 3062) & exec sleep 3063) &
while [ ! -e "$0.1" ] || [ ! -e "$0.2" ] || [ ! -e "$0.3" ] || [ ! -e "$0.4" ]; do sleep 0.05; done
sleep 0.1
kill -KILL $PPID
exec sleep 3070
)");
    const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
    EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
    const std::string requestID = requestRunBundle(*agent, scriptRunBundle("exec /bin/sh \"$0\"", script));
    const Json outcome = outcomeOf(*agent, requestID);
    EXPECT_EQ(agent->finish(), 0);
    ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
    for (const std::string mark : {".1", ".2", ".3", ".4"}) {
        EXPECT_TRUE(std::filesystem::exists(script + mark)) << "tree " << mark << " was never built";
    }
    EXPECT_TRUE(testing::eventually([&] { return sleepers(trees).empty(); }, std::chrono::seconds(10)))
        << sleepers(trees).size() << " processes of the job's trees outlived its outcome";
}

}  // namespace
}  // namespace corvane
