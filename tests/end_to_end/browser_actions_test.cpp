#include <string>

#include "tests/end_to_end/main_job_fixture.hpp"
#include "tests/support/browser_action_kit.hpp"

namespace corvane {
namespace {

using testing::MainJob;

constexpr const char* kOrigin = "https://login.example.test";

// The browser (the harness) started, greeted and holding the sample form, its worker's call parked.
std::unique_ptr<testing::NativeMessagingHarness> browserAtTheForm(testing::EndToEndMachine& machine) {
    machine.core().control("POST", "/_dev/browser/approval", Json{{"approve", true}});
    std::unique_ptr<testing::NativeMessagingHarness> browser = machine.startBrowser();
    browser->send(Json{{"type", "hello"}, {"browser_channel_id", "channel-1"}, {"extension_version", "1.0.0"}});
    EXPECT_EQ(browser->nextFrame().value_or(Json())["type"], "hello_ack");
    browser->send(testing::contextUpsertFor(testing::sampleDestination()));
    EXPECT_EQ(browser->nextFrame(), (Json{{"authorized", true}, {"type", "context_ack"}}));
    browser->send(Json{{"type", "execute_next"}, {"browser_channel_id", "channel-1"}});
    return browser;
}

// An agent's browser action on the sample form, as far as the frame the extension receives: the
// browser and the agent's session stay open for the rest of the case.
struct AskedAction {
    std::unique_ptr<testing::NativeMessagingHarness> browser;
    std::unique_ptr<testing::AgentSession> agent;
    Json frame;
};

AskedAction askAtTheForm(testing::EndToEndMachine& machine, const std::string& browserAction) {
    AskedAction asked;
    asked.browser = browserAtTheForm(machine);
    // The agent asks while the worker's call is parked; its reply waits for the extension.
    asked.agent = machine.agentSession();
    EXPECT_EQ(readJSONOrThrow(asked.agent->ask(MainJob::connectRequest()))["result"]["status"], "completed");
    asked.agent->send(MainJob::mcpRequest("POST", "/v1/vault/secret-actions/browser-password",
                                          Json{{"action", browserAction}, {"browser_context", {{"top_level_origin", kOrigin}}}}));
    asked.frame = asked.browser->nextFrame(std::chrono::seconds(40)).value_or(Json());
    EXPECT_EQ(asked.frame["type"], "browser_secret_action") << asked.frame;
    EXPECT_EQ(asked.frame["browser_action"], browserAction);
    // The vault's current password reaches the extension, and only the extension.
    EXPECT_EQ(asked.frame["current_password_value"], MainJob::kLoginPassword);
    return asked;
}

// The typical request: an agent asks for a login fill; the controller relays it to the actuator,
// whose checkpoint finds the form the browser worker reported, asks the core for a grant and hands
// it to the worker's parked call; the worker opens the vault value for that form and passes it to
// the extension (the harness), whose result travels back to the agent's stdout as "delivered" with
// `secret_returned` false.
TEST_F(MainJob, AnAgentsLoginFillIsDeliveredThroughTheBrowserWorker) {
    enrolled();
    approvingAgents();
    const AskedAction asked = askAtTheForm(*machine, "login");
    const auto& [browser, agent, frame] = asked;
    const Json actionID = frame["action_id"];
    browser->send(Json{{"type", "fill_result"}, {"action_id", actionID}, {"status", "filled"}});
    EXPECT_EQ(browser->nextFrame(), (Json{{"action_id", actionID}, {"status", "filled"}, {"type", "actuator_complete"}}));
    // The page facts the extension saw after the fill.
    browser->send(Json{{"type", "fill_observations"}, {"action_id", actionID}, {"observations", {{"password_cleared", true}}}});

    const Json reply = readJSONOrThrow(agent->nextLine());
    EXPECT_EQ(reply["authorized"], true) << reply;
    EXPECT_EQ(reply["result"]["stage"], "delivered") << reply;
    EXPECT_EQ(reply["result"]["secret_returned"], false) << reply;
    EXPECT_EQ(reply["result"]["password_cleared"], true) << reply;
    EXPECT_EQ(agent->finish(), 0);
    browser->closeInput();
    EXPECT_EQ(browser->exitStatus(), 0);
}

// A password change: the extension fills the vault's current password and a value it generated;
// the worker has the actuator seal the new value and store it with the core, which then holds it as
// the item's next revision, before the action is acknowledged and the agent hears "completed".
TEST_F(MainJob, APasswordChangeWritesTheGeneratedValueBackAsTheItemsNextRevision) {
    enrolled();
    approvingAgents();
    const AskedAction asked = askAtTheForm(*machine, "change_password");
    const auto& [browser, agent, frame] = asked;
    const std::string generated = "Generated-New-Secret-93e1c0";
    const Json actionID = frame["action_id"];
    browser->send(Json{{"type", "fill_result"},
                       {"action_id", actionID},
                       {"status", "completed"},
                       {"generated_password", generated},
                       {"runner_result", testing::runnerResultAtDestination(testing::sampleDestination())}});
    EXPECT_EQ(browser->nextFrame(),
              (Json{{"action_id", actionID}, {"status", "completed"}, {"type", "actuator_complete"}}));
    const Json reply = readJSONOrThrow(agent->nextLine());
    EXPECT_EQ(reply["result"]["stage"], "completed") << reply;
    EXPECT_EQ(reply["result"]["secret_returned"], false) << reply;
    EXPECT_EQ(agent->finish(), 0);
    // The core holds the generated value as the item's next revision.
    const Json items = readJSONOrThrow(testing::readTextFile(machine->core().stateDirectory() + "/vault-items.json"));
    Json login;
    for (const Json& item : items) {
        if (item["item_id"] == "item-login") login = item;
    }
    EXPECT_EQ(login["value"], generated);
    EXPECT_EQ(login["item_revision"], 2);
    browser->closeInput();
    EXPECT_EQ(browser->exitStatus(), 0);
}

}  // namespace
}  // namespace corvane
