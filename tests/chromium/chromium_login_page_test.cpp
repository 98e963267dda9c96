// Debian's chromium, started headless by the test, runs a test extension whose service worker
// talks native messaging to the real browser worker, which the real actuator service admits and
// serves; the login page comes from loopback and the test reads the browser back through DevTools.
//
// What the actuator's admission of the browser worker asks of this layout, and so what the test
// lays out:
// - The worker is the distribution's own: the build ships the built worker, and the host manifest
//   in <user data dir>/NativeMessagingHosts (where Chromium looks for one under a custom user data
//   directory) names the worker of the running build, whose path and signature the runtime
//   measurement pins.
// - The extension is the build's extension tree, staged at <application support>/Chrome
//   Extension/chrome-mv3 with the build's signed manifest of it, before the browser starts: nothing
//   in the tree or in the directories from the application-support directory down to it may be
//   newer than the browser's start. The service and the custody are set up before the browser
//   starts, so everything they make there already exists.
// - The extension id is the one Chromium gives an unpacked extension: the first 32 hex digits of
//   SHA-256 over the staged root's canonical path, 0-f written a-p. Chromium starts the worker with
//   "chrome-extension://<id>/" as its one argument, and the host manifest allows that origin only.
// - The browser is the worker's parent, executable /usr/lib/chromium/chromium ("chromium"), with
//   controller evidence: --remote-debugging-port=0 opens DevTools (and makes Chromium write
//   DevToolsActivePort, which the test reads). A controller browser must be pinned: exactly one
//   --load-extension and one --disable-extensions-except, both naming the staged root, and a
//   --user-data-dir; no --extension-id. The test starts /usr/lib/chromium/chromium itself: the
//   /usr/bin/chromium wrapper adds a --load-extension of its own (for the extensions under
//   /usr/share/chromium/extensions, empty when there are none), which the admission refuses as a
//   repeated switch.
// - Everything runs as one unprivileged user: the owned-chain checks refuse root, and Chromium
//   would need --no-sandbox as root.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/browser_worker_admission.hpp"
#include "actuator/runtime/extension_observation.hpp"
#include "platform/xpc/socket_path.hpp"
#include "tests/support/development_core.hpp"
#include "tests/support/devtools_client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/extension_tree.hpp"
#include "tests/support/listening_socket.hpp"
#include "tests/support/loopback_page_server.hpp"
#include "tests/support/profile_authorization_kit.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/runtime_build.hpp"
#include "tests/support/runtime_custody.hpp"
#include "tests/support/skip_when_root.hpp"
#include "tests/support/spawned_process.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

// The browser the distribution supports on Debian, as the package installs it.
constexpr const char* kChromiumExecutable = "/usr/lib/chromium/chromium";
// The service hashes its whole distribution, its own tens of megabytes included, before it
// listens; under the sanitizers that takes seconds.
constexpr std::chrono::milliseconds kServiceStartLimit{120'000};
// A headless Chromium writes DevToolsActivePort within a second or two; a loaded CI machine
// running the suite in parallel may take many times that.
constexpr std::chrono::milliseconds kBrowserStartLimit{60'000};
// From the browser's start to the extension's context acknowledged: the page loads, the worker
// starts, and the actuator admits it twice (at the connection and at the hello), each time hashing
// the ~300 MB browser executable, then enrolls the companion and says hello to the core.
constexpr std::chrono::milliseconds kChannelLimit{120'000};
// A browser asked to end closes its windows and helpers; it is killed when it takes longer.
constexpr std::chrono::milliseconds kBrowserExitLimit{20'000};

constexpr const char* kSeededMachineId = "seeded-machine-1";
constexpr const char* kTenant = "tenant-1";
constexpr const char* kChannelID = "chromium-end-to-end";
constexpr const char* kCompanionHelloPath = "/v1/machine-seed/browser-companion/hello";
const std::vector<std::string> kExtensionFileNames{"manifest.json", "service_worker.js"};

std::vector<testing::ExtensionFile> fixtureExtensionFiles() {
    std::vector<testing::ExtensionFile> files;
    for (const std::string& name : kExtensionFileNames) {
        files.push_back({name, testing::readTextFile(std::string(CORVANE_CHROMIUM_EXTENSION_DIR) + "/" + name)});
    }
    return files;
}

// The distribution the service runs from: the built actuator and browser worker, with the test
// extension as the build's extension tree, the carrier two levels above the build as installed.
testing::RuntimeBuildOptions installedDistribution() {
    testing::RuntimeBuildOptions options;
    options.placement = testing::CarrierPlacement::twoLevelsAbove;
    options.actuatorSource = testing::readTextFile(CORVANE_ACTUATOR_PATH);
    options.browserWorkerPath = CORVANE_BROWSER_WORKER_PATH;
    options.extensionFiles = fixtureExtensionFiles();
    return options;
}

// Only a zombie is left of a child that ended and has not been reaped yet.
bool hasEnded(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::size_t end = stat.rfind(')');
    return end == std::string::npos || stat.compare(end + 1, 3, " Z ") == 0;
}

// A program started with both outputs in one file, ended with SIGTERM (then SIGKILL) and reaped
// when the object goes.
class LoggedProcess {
public:
    LoggedProcess(const std::string& executable, const std::vector<std::string>& arguments, const std::string& log)
        : log_(log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        started_ = testing::spawnProgram(pid_, executable, arguments, {}, &actions);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~LoggedProcess() { stop(); }
    LoggedProcess(const LoggedProcess&) = delete;
    LoggedProcess& operator=(const LoggedProcess&) = delete;

    bool started() const { return started_ == 0; }
    pid_t pid() const { return pid_; }
    bool ended() const { return !started() || hasEnded(pid_); }
    std::string output() const { return testing::readTextFile(log_); }

    // Asks the process to end, kills it after `limit`; its wait status, or none when it was not
    // running.
    std::optional<int> stop(std::chrono::milliseconds limit = kBrowserExitLimit) {
        if (!started() || reaped_) return std::nullopt;
        ::kill(pid_, SIGTERM);
        if (!testing::eventually([&] { return hasEnded(pid_); }, limit)) ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
    int started_ = -1;
    bool reaped_ = false;
};

std::string lastLines(const std::string& text, std::size_t count) {
    std::size_t start = text.size();
    for (std::size_t seen = 0; start > 0 && seen <= count;) {
        if (text[--start] == '\n') ++seen;
    }
    return text.substr(start);
}

class ChromiumLoginPage : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WHEN_ROOT();
        ASSERT_EQ(::access(kChromiumExecutable, X_OK), 0)
            << "Debian's chromium is not installed at " << kChromiumExecutable
            << " (scripts/install-dependencies installs the package)";
        distribution_ = std::make_unique<testing::RuntimeBuild>(installedDistribution());
        stageExtension();
        enrollWithCore();
        startService();
        pageServer_ = std::make_unique<testing::LoopbackPageServer>(
            testing::readTextFile(std::string(CORVANE_CHROMIUM_FIXTURE_DIR) + "/login.html"));
        installHostManifest();
    }

    // The build's extension tree and signed manifest, staged where the admission expects them.
    void stageExtension() {
        for (const std::string& directory : {home_.path() + "/.local", home_.path() + "/.local/share",
                                             home_.applicationSupport(), home_.applicationSupport() + "/Chrome Extension"}) {
            ::mkdir(directory.c_str(), 0700);
        }
        stagedRoot_ = requesterStagedChromeExtensionURL();
        testing::writeExtensionTree(stagedRoot_, fixtureExtensionFiles());
        const std::string built = distribution_->buildDirectory() + "/chrome-mv3/" +
                                  std::string(requesterChromeExtensionManifest);
        testing::stageExtensionManifest(stagedRoot_, testing::readFileBytes(built));
    }

    // Custody of an enrolled machine pinned to the distribution, whose record names the authorizer
    // the development core plays; the core knows the machine and approves its browser companion.
    void enrollWithCore() {
        const std::optional<Bytes> authorizerKey = standardBase64Decode(
            core_.control("POST", "/_dev/browser/authorizer", Json::object())["public_key"].get<std::string>());
        ASSERT_TRUE(authorizerKey.has_value());
        const Json measured =
            testing::measuredStagedBuild(distribution_->buildDirectory(), distribution_->carrierPath());
        Json record = testing::activeRecordNamingSigner(*authorizerKey, measured);
        record["core_base_url"] = core_.url() + "/";
        record["seeded_machine_id"] = kSeededMachineId;
        record["tenant_id"] = kTenant;
        storeRequesterLifecycleRecordAtomically(record);
        testing::writeTextFile(configPath_, Json{{"base_url", core_.url()},
                                                 {"seeded_machine_id", kSeededMachineId},
                                                 {"hosted_tenant_id", kTenant}}
                                                .dump());
        core_.registerMachine(kSeededMachineId, record["machine_identity_public_key"].get<std::string>(), core_.url(),
                              kTenant);
        core_.control("POST", "/_dev/browser/authorizer",
                      Json{{"bindings", Json{{"tenant_id", kTenant},
                                             {"vault_id", record["vault_id"]},
                                             {"core_base_url", record["core_base_url"]},
                                             {"seeded_machine_id", kSeededMachineId},
                                             {"signer_device_id", record["signer_device_id"]}}}});
        core_.control("POST", "/_dev/browser/approval", Json{{"approve", true}});
    }

    void startService() {
        const std::string actuator = distribution_->componentPath("corvane-requester-actuator");
        service_ = std::make_unique<LoggedProcess>(
            actuator, std::vector<std::string>{"--requester-actuator-xpc", configPath_}, home_.path() + "/service.out");
        ASSERT_TRUE(service_->started());
        const std::string socket = xpc::serviceSocketPath(std::string(requesterActuatorMachServiceName));
        ASSERT_TRUE(testing::eventually([&] { return testing::unixSocketListens(socket) || service_->ended(); },
                                        kServiceStartLimit));
        ASSERT_TRUE(testing::unixSocketListens(socket)) << "the service ended before it listened:\n"
                                                          << service_->output();
    }

    // The run command's own manifest writer, into the profile's NativeMessagingHosts.
    void installHostManifest() {
        const testing::ProgramResult written = testing::runProgram(
            CORVANE_HOST_MANIFEST_SCRIPT,
            {distribution_->componentPath("corvane-requester-browser-worker"), stagedRoot_, profile_ + "/NativeMessagingHosts"});
        ASSERT_EQ(written.exitStatus, 0) << written.standardError;
    }

    void startBrowser() {
        const std::vector<std::string> arguments{
            "--headless=new",
            "--user-data-dir=" + profile_,
            "--remote-debugging-port=0",
            "--load-extension=" + stagedRoot_,
            "--disable-extensions-except=" + stagedRoot_,
            "--no-first-run",
            "--no-default-browser-check",
            pageServer_->url("/login"),
        };
        browser_ = std::make_unique<LoggedProcess>(kChromiumExecutable, arguments, home_.path() + "/chromium.out");
        ASSERT_TRUE(browser_->started());
        ASSERT_TRUE(testing::eventually([&] { return testing::devToolsActivePort(profile_).has_value() || browser_->ended(); },
                                        kBrowserStartLimit))
            << "no DevToolsActivePort from chromium:\n" << lastLines(browser_->output(), 20);
        ASSERT_FALSE(browser_->ended()) << "chromium ended at its start:\n" << lastLines(browser_->output(), 20);
        devToolsPort_ = *testing::devToolsActivePort(profile_);
    }

    // The DevTools target of this type whose address starts with `prefix`.
    std::optional<testing::DevToolsTarget> target(const std::string& type, const std::string& prefix) const {
        std::optional<std::vector<testing::DevToolsTarget>> targets = testing::devToolsTargets(devToolsPort_);
        if (!targets) return std::nullopt;
        for (const testing::DevToolsTarget& found : *targets) {
            if (found.type == type && found.url.starts_with(prefix) && !found.webSocketDebuggerUrl.empty()) return found;
        }
        return std::nullopt;
    }

    std::string extensionOrigin() const { return "chrome-extension://" + requesterChromiumExtensionID(stagedRoot_) + "/"; }

    // The extension's record of the channel, read in its service worker.
    std::optional<Json> extensionState(std::string* failure = nullptr) const {
        std::optional<testing::DevToolsTarget> worker = target("service_worker", extensionOrigin());
        if (!worker) {
            if (failure) *failure = "no service worker target of " + extensionOrigin();
            return std::nullopt;
        }
        return testing::devToolsEvaluate(worker->webSocketDebuggerUrl, "globalThis.corvaneTestState", failure);
    }

    // Why the channel did not come up, from every side.
    std::string diagnosis() const {
        std::string failure;
        std::optional<Json> state = extensionState(&failure);
        return "extension state: " + (state ? state->dump() : failure) + "\nactuator log:\n" +
               lastLines(testing::readTextFile(logFile_), 20) + "\nservice output:\n" +
               lastLines(service_->output(), 10) + "\nchromium output:\n" + lastLines(browser_->output(), 10);
    }

    std::vector<Json> received(const std::string& path) {
        std::vector<Json> entries;
        for (const Json& entry : core_.journal()) {
            if (entry["path"] == path) entries.push_back(entry);
        }
        return entries;
    }

    void TearDown() override {
        // The browser first: its worker's connection goes with it, then the service.
        if (browser_) browser_->stop();
        if (service_) {
            EXPECT_EQ(service_->stop(kServiceStartLimit), std::optional<int>(0)) << service_->output();
        }
    }

    testing::TemporaryHome home_;
    std::string logFile_ = home_.path() + "/corvane.log";
    testing::ScopedEnvironment log_{"CORVANE_TEST_LOG_FILE", logFile_};
    testing::DevelopmentCore core_;
    std::string configPath_ = home_.path() + "/requester-actuator.json";
    std::string profile_ = home_.path() + "/chromium-profile";
    std::string stagedRoot_;
    std::unique_ptr<testing::RuntimeBuild> distribution_;
    std::unique_ptr<LoggedProcess> service_;
    std::unique_ptr<testing::LoopbackPageServer> pageServer_;
    std::unique_ptr<LoggedProcess> browser_;
    int devToolsPort_ = 0;
};

// One browser start for the whole path: the extension's hello and browser context through the
// admitted worker, then the page read back through DevTools.
TEST_F(ChromiumLoginPage, TheTestExtensionReachesTheActuatorThroughTheAdmittedWorker) {
    ASSERT_NO_FATAL_FAILURE(startBrowser());

    // Chromium loaded the unpacked extension headless and runs its service worker.
    ASSERT_TRUE(testing::eventually([&] { return target("service_worker", extensionOrigin()).has_value(); },
                                    kBrowserStartLimit))
        << "chromium runs no service worker of the test extension: it did not load the unpacked extension "
        << stagedRoot_ << " headless\n"
        << diagnosis();

    // The extension's hello went through the worker to the service, which admitted the worker for
    // this chromium and the staged extension, enrolled the companion and said hello to the core;
    // its context of the login form was accepted. A port that closed on its own means chromium did
    // not start the host (its message says why, e.g. a host manifest it did not find).
    std::optional<Json> state;
    const auto settled = [&] {
        state = extensionState();
        if (!state || !state->is_object()) return false;
        const Json& context = (*state)["context"];
        return !(*state)["disconnected"].is_null() || (context.is_object() && context.contains("reply")) ||
               ((*state)["hello"].is_object() && (*state)["hello"]["type"] != "hello_ack");
    };
    ASSERT_TRUE(testing::eventually(settled, kChannelLimit)) << diagnosis();
    ASSERT_EQ((*state)["disconnected"], nullptr) << "the extension's native-messaging port closed\n" << diagnosis();
    EXPECT_EQ((*state)["hello"], (Json{{"authorized", true},
                                       {"type", "hello_ack"},
                                       {"browser_channel_id", kChannelID},
                                       {"browser_action_ready", true}}))
        << diagnosis();
    EXPECT_EQ((*state)["context"]["reply"], (Json{{"authorized", true}, {"type", "context_ack"}})) << diagnosis();
    EXPECT_EQ((*state)["context"]["page_url"], pageServer_->url("/login"));
    EXPECT_EQ((*state)["context"]["form_session_id"], "login-form");

    const std::vector<Json> hellos = received(kCompanionHelloPath);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0]["body"]["browser_name"], "Chromium");
    EXPECT_EQ(hellos[0]["body"]["extension_id"], requesterChromiumExtensionID(stagedRoot_));
    EXPECT_EQ(hellos[0]["body"]["browser_channel_id"], kChannelID);

    // The page the browser shows is the one served on loopback, its password field readable.
    std::optional<testing::DevToolsTarget> page = target("page", pageServer_->url("/login"));
    ASSERT_TRUE(page.has_value());
    std::string failure;
    std::optional<Json> password = testing::devToolsEvaluate(
        page->webSocketDebuggerUrl, "document.querySelector('input[type=password]').value", &failure);
    ASSERT_TRUE(password.has_value()) << failure;
    EXPECT_EQ(*password, "");
    EXPECT_GE(pageServer_->requests(), 1);
}

}  // namespace
}  // namespace corvane
