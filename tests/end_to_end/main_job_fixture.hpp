#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "actuator/foundation/record_utilities.hpp"
#include "tests/support/agent_requests.hpp"
#include "tests/support/end_to_end_machine.hpp"
#include "tests/support/skip_when_root.hpp"

namespace corvane::testing {

// The system's main job on one machine, with the three built programs as a development
// distribution ships them and the development core on loopback, each started once per case. The
// vault holds a login password and an API token; after every case, no secret value the vault holds
// then (written-back values included) appears in any byte the programs wrote or the core received.
class MainJob : public ::testing::Test {
public:
    // One agent request line of the controller's stdio protocol.
    static Json mcpRequest(const std::string& method, const std::string& path, const Json& payload,
                           const std::string& actor = kActor) {
        return agentRequestLine(method, path, payload, kProfile, actor);
    }
    // The agent's connect: the core approves it as kActor.
    static Json connectRequest() {
        return mcpRequest("POST", "/v1/machine-seed/requester-apps/connect",
                          Json{{"requested_display_name", "End-to-end agent"}}, "");
    }

    // A run bundle whose command runs `script` (a shell script whose $0 is `evidence`) with the
    // vault's API token in API_TOKEN: by default it adds a line to the evidence file, so a test
    // counts how often the command ran.
    Json countingRunBundle(const std::string& evidence, const std::string& script = "echo run >>\"$0\"") const {
        return Json{{"delivery_target_id", "this-machine"},
                    {"command", "count the runs"},
                    {"working_directory", machine->home().path()},
                    {"command_descriptor", testing::simpleCommandDescriptor({"/bin/sh", "-c", script, evidence})},
                    {"bindings",
                     {{{"binding_name", "token"}, {"item_id", "item-token"}, {"field_name", "api_token"},
                       {"env_var", "API_TOKEN"}}}}};
    }

    // The agent's wait for the request's outcome, asked again while the core answers "pending".
    static Json outcomeOf(testing::AgentSession& agent, const std::string& requestID) {
        Json outcome;
        for (int wait = 0; wait < kAgentOutcomeWaits; ++wait) {
            outcome = readJSONOrThrow(agent.ask(mcpRequest("GET", "/v1/requests/" + requestID + "/wait", nullptr)));
            if (!outcome.contains("result") || outcome["result"].value("status", "") != "pending") break;
        }
        return outcome;
    }

    // Waits an agent asks for before the test gives up on the run: each is held by the core for up
    // to ten seconds, so six cover a minute of a loaded machine.
    static constexpr int kAgentOutcomeWaits = 6;
    // How long a test waits for a step of the programs that talks to the core (seconds under the
    // sanitizers on a loaded machine); reached only when the step never comes.
    static constexpr std::chrono::milliseconds kProgramStepLimit{90'000};
    static constexpr const char* kProfile = "agent-profile";
    static constexpr const char* kActor = "actor-e2e";
    static constexpr const char* kLoginPassword = "Vault-Login-Secret-7f3c1e";
    static constexpr const char* kAPIToken = "vault-api-token-4b8e2d9a";

protected:
    void SetUp() override {
        SKIP_WHEN_ROOT();
        machine = std::make_unique<EndToEndMachine>(EndToEndPrograms{
            CORVANE_ACTUATOR_PATH, CORVANE_BROWSER_WORKER_PATH, CORVANE_DEVELOPMENT_ADMINISTRATOR_PATH});
        for (const Json& item : vaultItems()) machine->core().control("POST", "/_dev/vault/items", item);
    }

    void TearDown() override {
        if (!machine) return;
        if (machine->serviceRuns()) {
            EXPECT_EQ(machine->stopService(), 0) << machine->serviceErrors();
        }
        EXPECT_EQ(secretExposures(vaultSecrets(), machine->capturedFiles()), std::vector<std::string>{});
    }

    static std::vector<Json> vaultItems() {
        return {Json{{"item_id", "item-login"}, {"value", kLoginPassword}, {"safe_metadata", {{"site", "login.example.test"}}}},
                Json{{"item_id", "item-token"}, {"field_name", "api_token"}, {"value", kAPIToken}}};
    }

    // Every value the core's vault holds now, read from the store it keeps.
    std::vector<std::string> vaultSecrets() const {
        std::vector<std::string> values;
        const Json items = readJSONOrThrow(readTextFile(machine->core().stateDirectory() + "/vault-items.json"));
        for (const Json& item : items) values.push_back(textField(item, "value"));
        return values;
    }

    // The machine enrolled from scratch, its service running.
    void enrolled() {
        ASSERT_TRUE(machine->startService()) << machine->serviceErrors();
        const ProgramResult enrollment = machine->enroll();
        ASSERT_EQ(enrollment.exitStatus, 0) << enrollment.standardError;
    }

    // The vault's owner approves agents that connect, as the actor the tests name.
    void approvingAgents() {
        machine->core().control("POST", "/_dev/pairing",
                                Json{{"decision", "approve"}, {"vault_id", "vault_development"},
                                     {"local_channel_actor_id", kActor}});
    }

    std::unique_ptr<EndToEndMachine> machine;
};

}  // namespace corvane::testing
