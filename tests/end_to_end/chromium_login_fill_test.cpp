// A real browser: Debian's chromium, started headless with the test extension, shows a login page
// served on loopback; an agent's login fill through the controller, the actuator and the browser
// worker ends with the page's password field holding the vault's value, read back through
// DevTools. What the browser worker's admission asks of the browser and the extension, and so what
// this test lays out, is written down with the helpers in tests/support/headless_chromium.hpp.

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/runtime/extension_observation.hpp"
#include "tests/end_to_end/main_job_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/headless_chromium.hpp"
#include "tests/support/loopback_page_server.hpp"

namespace corvane {
namespace {

using testing::ProgramResult;

// From the browser's start to the extension's context acknowledged: the page loads, the worker
// starts, and the actuator admits it twice (at the connection and at the hello), each time hashing
// the ~300 MB browser executable, then enrolls the companion and says hello to the core. The same
// bound serves the wait for the extension's completion after the agent's answer.
constexpr std::chrono::milliseconds kChannelLimit{120'000};
constexpr const char* kChannelID = "chromium-end-to-end";
constexpr const char* kLoginItem = "item-login";
constexpr const char* kPasswordField = "document.querySelector('input[type=password]').value";

class ChromiumLoginFill : public testing::MainJob {
protected:
    void SetUp() override {
        SKIP_WHEN_ROOT();
        ASSERT_EQ(::access(testing::kChromiumExecutable, X_OK), 0)
            << "Debian's chromium is not installed at " << testing::kChromiumExecutable
            << " (scripts/install-dependencies installs the package)";
        machine = std::make_unique<testing::EndToEndMachine>(testing::EndToEndPrograms{
            CORVANE_ACTUATOR_PATH, CORVANE_BROWSER_WORKER_PATH, CORVANE_DEVELOPMENT_ADMINISTRATOR_PATH,
            testing::chromiumTestExtensionFiles()});
        // The login page is served on loopback, so the vault's login is for that site.
        for (Json item : vaultItems()) {
            if (item["item_id"] == kLoginItem) item["safe_metadata"]["site"] = "127.0.0.1";
            machine->core().control("POST", "/_dev/vault/items", item);
        }
    }

    void TearDown() override {
        // The browser first: its worker's connection goes with it, then the service and the checks.
        if (browser) browser->stop();
        MainJob::TearDown();
        // What the browser and the worker it started wrote holds no secret either.
        if (browser) {
            EXPECT_EQ(testing::secretExposures(vaultSecrets(), {browserLog, workerJournal}), std::vector<std::string>{});
        }
    }

    // The enrolled machine's agent is paired, and the core approves the browser companion the
    // extension's hello enrolls, under the bindings of the machine's record.
    void pairAgentAndApproveCompanion() {
        approvingAgents();
        const ProgramResult paired = machine->agent({connectRequest()});
        ASSERT_EQ(paired.exitStatus, 0) << paired.standardError;
        ASSERT_EQ(readJSONOrThrow(paired.standardOutput)["result"]["status"], "completed") << paired.standardOutput;

        const Json record = loadRequesterLifecycleRecord();
        machine->core().bindBrowserAuthorizer(record, textField(record, "seeded_machine_id"),
                                              textField(record, "tenant_id"));
        machine->core().control("POST", "/_dev/browser/approval", Json{{"approve", true}});
    }

    // The extension staged, its host installed, and chromium on the login page.
    void startBrowser() {
        stagedRoot = testing::stageBuildExtension(
            std::filesystem::path(machine->component("corvane-requester-actuator")).parent_path(),
            testing::chromiumTestExtensionFiles());
        const std::string profile = machine->home().path() + "/chromium-profile";
        browserLog = machine->home().path() + "/chromium.out";
        workerJournal = machine->home().path() + "/browser-worker.journal";
        ASSERT_EQ(testing::installNativeMessagingHost(CORVANE_HOST_MANIFEST_SCRIPT,
                                                      machine->component("corvane-requester-browser-worker"),
                                                      stagedRoot, profile),
                  "");
        pages = std::make_unique<testing::LoopbackPageServer>(testing::chromiumTestLoginPage());
        // The browser worker's journal in a file of its own, its outputs in the browser's.
        browser = std::make_unique<testing::HeadlessChromium>(profile, stagedRoot, pages->url("/login"), browserLog,
                                                              std::map<std::string, std::string>{
                                                                  {"CORVANE_TEST_LOG_FILE", workerJournal}});
        const std::string devTools = browser->awaitDevTools();
        ASSERT_EQ(devTools, "");
    }

    std::string extensionOrigin() const { return "chrome-extension://" + requesterChromiumExtensionID(stagedRoot) + "/"; }

    std::optional<Json> extensionState(std::string* failure = nullptr) const {
        return browser->extensionState(extensionOrigin(), failure);
    }

    // Why the browser side did not do its part, from every side.
    std::string diagnosis() const {
        std::string failure;
        std::optional<Json> state = extensionState(&failure);
        std::string journals;
        std::vector<std::string> files = machine->capturedFiles();
        files.push_back(workerJournal);
        for (const std::string& file : files) {
            if (file.ends_with(".journal")) journals += testing::lastLines(testing::readTextFile(file), 10);
        }
        return "extension state: " + (state ? state->dump() : failure) + "\nactuator and worker journals:\n" +
               journals + "\nchromium:\n" + browser->lastOutput();
    }

    // Waits until the extension's state satisfies `done`, or its port closed; the last state read.
    std::optional<Json> awaitExtension(const std::function<bool(const Json&)>& done) const {
        std::optional<Json> state;
        testing::eventually(
            [&] {
                state = extensionState();
                return state && state->is_object() && (!(*state)["disconnected"].is_null() || done(*state));
            },
            kChannelLimit);
        return state;
    }

    std::string pageValue(const std::string& expression) const {
        std::optional<testing::DevToolsTarget> page = browser->target("page", pages->url("/login"));
        if (!page) return "<no page target>";
        std::string failure;
        std::optional<Json> value = testing::devToolsEvaluate(page->webSocketDebuggerUrl, expression, &failure);
        return value && value->is_string() ? value->get<std::string>() : "<" + failure + ">";
    }

    std::string stagedRoot;
    std::string browserLog;
    std::string workerJournal;
    std::unique_ptr<testing::LoopbackPageServer> pages;
    std::unique_ptr<testing::HeadlessChromium> browser;
};

// One browser start for the whole path.
TEST_F(ChromiumLoginFill, AnAgentsLoginFillReachesThePagesPasswordField) {
    ASSERT_NO_FATAL_FAILURE(enrolled());
    ASSERT_NO_FATAL_FAILURE(pairAgentAndApproveCompanion());
    ASSERT_NO_FATAL_FAILURE(startBrowser());

    // Chromium loaded the unpacked extension headless and runs its service worker.
    ASSERT_TRUE(testing::eventually([&] { return browser->target("service_worker", extensionOrigin()).has_value(); },
                                    testing::kChromiumStartLimit))
        << "chromium runs no service worker of the test extension: it did not load the unpacked extension "
        << stagedRoot << " headless\n"
        << diagnosis();

    // The extension's hello went through the worker to the service, which admitted the worker for
    // this chromium and the staged extension, enrolled the companion and said hello to the core; its
    // context of the login form was accepted and it parked for the next action. A port that closed
    // on its own means chromium did not start the host (its message says why).
    std::optional<Json> state = awaitExtension([](const Json& seen) {
        return seen["context"].is_object() && seen["context"].contains("reply");
    });
    ASSERT_TRUE(state.has_value()) << diagnosis();
    ASSERT_EQ((*state)["disconnected"], nullptr) << "the extension's native-messaging port closed\n" << diagnosis();
    ASSERT_EQ((*state)["hello"], (Json{{"authorized", true},
                                       {"type", "hello_ack"},
                                       {"browser_channel_id", kChannelID},
                                       {"browser_action_ready", true}}))
        << diagnosis();
    ASSERT_EQ((*state)["context"]["reply"], (Json{{"authorized", true}, {"type", "context_ack"}})) << diagnosis();
    EXPECT_EQ(pageValue(kPasswordField), "");

    // The agent asks for a login fill at the page; the vault's value goes from the core's sealed
    // package to the worker, which alone opens it, and on to the page. The agent hears the stage.
    const Json fill = mcpRequest("POST", "/v1/vault/secret-actions/browser-password",
                                 Json{{"action", "login"},
                                      {"browser_context", {{"current_url", pages->url("/login")}}},
                                      {"selection_hint", {{"item_id", kLoginItem}}}});
    const ProgramResult agent = machine->agent({fill});
    EXPECT_EQ(agent.exitStatus, 0) << agent.standardError;
    const std::optional<Json> reply = readJSON(agent.standardOutput);
    ASSERT_TRUE(reply.has_value()) << agent.standardOutput << "\n" << diagnosis();
    EXPECT_EQ((*reply)["result"]["stage"], "delivered") << agent.standardOutput << "\n" << diagnosis();
    EXPECT_EQ((*reply)["result"]["secret_returned"], false) << agent.standardOutput;

    // The page's password field holds the vault's value; the extension saw one action carrying a
    // password and its completion.
    EXPECT_EQ(pageValue(kPasswordField), kLoginPassword) << diagnosis();
    state = awaitExtension([](const Json& seen) { return !seen["completions"].empty(); });
    ASSERT_TRUE(state.has_value()) << diagnosis();
    ASSERT_EQ((*state)["actions"].size(), 1u) << diagnosis();
    EXPECT_EQ((*state)["actions"][0]["browser_action"], "login");
    EXPECT_EQ((*state)["actions"][0]["carried_password"], true);
    EXPECT_EQ((*state)["completions"][0]["status"], "filled") << diagnosis();
}

}  // namespace
}  // namespace corvane
