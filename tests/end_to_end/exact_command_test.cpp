#include <filesystem>
#include <functional>
#include <optional>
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
    // The agent asks for a run of `argv` with the API token as `variable` (API_TOKEN unless told),
    // in `directory` (the home unless told), and waits for its outcome (the core's answer to the
    // last wait).
    Json runAndWait(const std::vector<std::string>& argv, const std::string& variable = "API_TOKEN",
                    const std::optional<std::string>& directory = std::nullopt) {
        const Json body{{"delivery_target_id", "this-machine"},
                        {"command", "a command"},
                        {"working_directory", directory.value_or(machine->home().path())},
                        {"command_descriptor", testing::simpleCommandDescriptor(argv)},
                        {"bindings",
                         {{{"binding_name", "token"}, {"item_id", "item-token"}, {"field_name", "api_token"},
                           {"env_var", variable}}}}};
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

// A command refused before it starts never runs, and the agent's outcome says why in
// details.failure_reason, as for every job not run. A signed argument holding NUL would run as its
// prefix ("ok" for "ok\u0000; more"); a variable name that is not a plain name would make the
// environment mean something else; a working directory that is not there cannot be entered.
TEST_F(ExactCommand, ACommandRefusedBeforeItStartsNeverRunsAndTheAgentIsToldWhy) {
    enrolled();
    approvingAgents();
    const std::string evidence = machine->home().path() + "/runs";
    const std::vector<std::string> counted{"/bin/sh", "-c", "echo run >>\"$0\"", evidence};
    std::vector<std::string> withNUL = counted;
    withNUL.push_back(std::string("ok\0; more", 9));
    // The service's line names the kind of job and why it did not run, not a browser and a code.
    struct Case {
        const char* name;
        std::function<Json()> run;
        std::string reason;
        std::string line;
    } cases[] = {
        {"an argument holding NUL", [&] { return runAndWait(withNUL); },
         "not run: the command's arguments are not a list of texts without NUL",
         "stage=command_not_delivered check=exact_use_execute_CorvaneExactUse#"},
        {"a variable name that is not plain", [&] { return runAndWait(counted, "API-TOKEN"); },
         "not run: the environment variable name of the binding token is not a plain name (letters, digits, _)",
         "stage=command_not_delivered check=exact_use_execute_CorvaneExactUse#"},
        {"a working directory that is not there",
         [&] { return runAndWait(counted, "API_TOKEN", machine->home().path() + "/not-there"); },
         "not run: the command could not start: the working directory " + machine->home().path() +
             "/not-there cannot be entered: No such file or directory",
         "stage=command_not_delivered check=exact_use_execute_NSPOSIXErrorDomain#2 reason=working_directory_missing "
         "directory=" + machine->home().path() + "/not-there\n"},
    };
    for (const Case& c : cases) {
        const Json outcome = c.run();
        EXPECT_NE(machine->serviceJournal().find(c.line), std::string::npos) << c.name << ": " << machine->serviceJournal();
        EXPECT_EQ(machine->serviceJournal().find("stage=browser_action_not_delivered check=exact_use_execute"),
                  std::string::npos)
            << c.name << ": " << machine->serviceJournal();
        ASSERT_EQ(outcome["result"].value("status", ""), "completed") << c.name << ": " << outcome;
        const Json& acknowledged = outcome["result"]["result"];
        EXPECT_EQ(acknowledged["status"], "inject_failed") << c.name << ": " << outcome;
        EXPECT_TRUE(textField(acknowledged["details"], "failure_reason").starts_with(c.reason))
            << c.name << ": " << outcome;
        EXPECT_FALSE(std::filesystem::exists(evidence)) << c.name << ": the command ran";
    }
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
