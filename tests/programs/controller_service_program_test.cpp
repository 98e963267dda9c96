#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/browser_worker_admission.hpp"
#include "actuator/runtime/extension_observation.hpp"
#include "platform/crypto/p256.hpp"
#include "tests/programs/controller_lines.hpp"
#include "tests/support/actuator_service_program.hpp"
#include "tests/support/browser_action_kit.hpp"
#include "tests/support/development_core.hpp"
#include "tests/support/enrollment_bootstrap_kit.hpp"
#include "tests/support/extension_tree.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/native_messaging_harness.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/runtime_build.hpp"
#include "tests/support/runtime_custody.hpp"
#include "tests/support/setup_authorization_kit.hpp"
#include "tests/support/skip_when_root.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

using testing::outputLines;

constexpr const char* kTenant = "tenant-1";
constexpr const char* kSetupCode = "ABC-123";
constexpr const char* kAgentProfile = "agent-profile";
constexpr const char* kAgentActor = "actor-1";
// Every question the service puts to the device owner in these runs is approved: more answers
// than a setup and a pairing ask for.
std::string ownerApprovals() {
    std::string answers = "approve";
    for (int more = 0; more < 31; ++more) answers += ",approve";
    return answers;
}
// The enrollment's prepare step makes custody keys and measures the distribution; under the
// sanitizers that takes seconds.
constexpr std::chrono::milliseconds kClaimArrivalLimit{120'000};
// How long a browser waits for the worker's next frame: an agent's action reaches it after a
// controller started, the core answered and a package opened, and a hello after the service
// admitted the worker; seconds each under the sanitizers.
constexpr std::chrono::milliseconds kBrowserActionLimit{120'000};
// The worker's own deadline for the browser's answer, shortened from its 30 s in the test build;
// long enough for a loaded machine, or a sanitizer build, to open the package and deliver first.
constexpr const char* kShortBrowserDeadlineMs = "5000";

std::string bridgeLine(const Json& intent) {
    return Json{{"version", 1}, {"interface", "mcp_request"}, {"request", intent}}.dump();
}

Json intent(const std::string& method, const std::string& path, const std::string& profile, const std::string& actor,
            const Json& payload = nullptr) {
    return Json{{"method", method},   {"path", path},   {"query", Json::object()}, {"payload", payload},
                {"client_profile_id", profile}, {"local_channel_actor_id", actor}};
}

// The controller and the actuator service of one installed distribution, in a home of their own,
// with a development core on loopback that plays the vault service, its signer device and the
// person approving the setup there. The signer device's key is the core's own, so the record the
// setup leaves names the key that later signs the agent's pairing, and the vault is the core's.
class ControllerAtTheService : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WHEN_ROOT();
        testing::RuntimeBuildOptions options = testing::installedActuator(CORVANE_ACTUATOR_PATH);
        options.browserWorkerSource = testing::readTextFile(CORVANE_BROWSER_WORKER_PATH);
        distribution = std::make_unique<testing::RuntimeBuild>(options);
        service = std::make_unique<testing::ActuatorServiceProgram>(
            distribution->componentPath("corvane-requester-actuator"), configPath);
        ASSERT_TRUE(service->listening()) << "the service ended before it listened";
    }

    std::string controller() const { return distribution->componentPath("corvane-requester-controller"); }

    // The administration side: the request goes into a pipe the controller inherits as `descriptor`.
    std::future<testing::ProgramResult> startLifecycleClient(const Json& request, int descriptor = 3) {
        const std::string path = controller();
        const std::string text = writeJSON(request);
        return std::async(std::launch::async, [path, text, descriptor] {
            return testing::runProgram(path,
                                       {"--requester-lifecycle-client", "--request-fd", std::to_string(descriptor)},
                                       {}, {}, testing::InheritedPipe{descriptor, text});
        });
    }

    // The setup artifact the signer device issues for this machine, and the administrator's request.
    Json enrollmentRequest() {
        const Json signer = core.control("GET", "/_dev/authorizer");
        const Json key = core.control("GET", "/_dev/authorizer/key");
        signerKey.emplace(crypto::P256PrivateKey::fromRawScalar(
            SecretBytes(standardBase64Decode(key["signer_private_key"].get<std::string>()).value())));
        bootstrap.signerKey = crypto::P256PrivateKey::fromRawScalar(signerKey->rawScalar());
        bootstrap.useSignerPublicKey(*signerKey);
        bootstrap.invitation["signer_device_id"] = signer["signer_device_id"];
        bootstrap.invitation["core_base_url"] = core.url() + "/";
        bootstrap.invitation["tenant_id"] = kTenant;
        bootstrap.invitation["vault_id"] = core.control("GET", "/_dev/vault")["vault_id"];
        return Json{{"authorization_artifact", bootstrap.text()},
                    {"base_url", core.url()},
                    {"setup_code", kSetupCode},
                    {"hosted_tenant_id", kTenant}};
    }

    void openCeremony(const std::string& outcome) {
        core.control("POST", "/_dev/enrollment",
                     Json{{"setup_code", kSetupCode}, {"tenant_id", kTenant}, {"outcome", outcome}});
    }

    // Once the machine's claim reached the core, the signer device approves the pending setup the
    // service holds in custody: the core enrolls the machine with its identity and exact-use keys,
    // and the approval hands over the vault key its vault wrapped to that exact-use key.
    void approveWhenClaimed() {
        ASSERT_TRUE(testing::eventually(
            [&] { return !core.control("GET", "/_dev/enrollment")["ceremony"]["claim"].is_null(); },
            kClaimArrivalLimit));
        pending = loadRequesterLifecycleRecord();
        const Json exactUse = loadUseState().value();
        testing::SetupAuthorizationKit kit(*signerKey, pending, exactUse);
        seededMachineID = kit.seededMachineID();
        core.registerMachine(seededMachineID, textField(pending, "machine_identity_public_key"), core.url(), kTenant,
                             testing::DevelopmentCore::kDefaultSessionLifetimeMillis,
                             Json{{"public_key", exactUse["public_key"]},
                                  {"key_id", exactUse["key_id"]},
                                  {"key_fingerprint", exactUse["key_fingerprint"]}});
        const Json certification = core.control("GET", "/_dev/vault/certification");
        kit.fields["vault_key_certificate"] = certification["vault_key_certificate"];
        kit.fields["initial_wrapped_vault_key"] = certification["wrapped_vault_key"];
        core.control("POST", "/_dev/enrollment/approval",
                     Json{{"requester_enrollment_authorization", kit.authorization()},
                          {"machine_seed", {{"machine_seed_id", seededMachineID}}},
                          {"vault_name", "Family vault"}});
    }

    // The whole setup as the administration runs it; gives the controller's run.
    testing::ProgramResult enroll() {
        const Json request = enrollmentRequest();
        openCeremony("completed");
        std::future<testing::ProgramResult> run = startLifecycleClient(request);
        approveWhenClaimed();
        // Without the approval the client would poll for minutes: the service goes, and it ends.
        if (HasFatalFailure()) service->stop();
        return run.get();
    }

    // An enrolled machine, the configuration naming the core, and the agent's profile paired
    // through the controller.
    void enrollAndPair() {
        testing::ProgramResult enrolled = enroll();
        ASSERT_EQ(enrolled.exitStatus, 0) << enrolled.standardError;
        testing::writeTextFile(configPath, Json{{"base_url", core.url()},
                                                {"seeded_machine_id", seededMachineID},
                                                {"hosted_tenant_id", kTenant}}
                                               .dump());
        core.control("POST", "/_dev/pairing",
                     Json{{"decision", "approve"},
                          {"local_channel_actor_id", kAgentActor},
                          {"vault_id", pending["vault_id"]}});
        const testing::ProgramResult paired = bridge(connectLine() + "\n");
        ASSERT_EQ(Json::parse(paired.standardOutput)["result"]["status"], "completed") << paired.standardOutput;
    }

    static std::string connectLine() {
        return bridgeLine(intent("POST", "/v1/machine-seed/requester-apps/connect", kAgentProfile, "",
                                 Json{{"requested_display_name", "Agent host"}}));
    }

    testing::ProgramResult bridge(const std::string& input,
                                  const std::map<std::string, std::string>& environment = {}) {
        return testing::runProgram(controller(), {"--requester-controller-stdio"}, input, environment);
    }

    // Ends the service as a crash would, at whatever it was doing.
    void killService() {
        ::kill(service->pid(), SIGKILL);
        service.reset();
    }
    void restartService() {
        service = std::make_unique<testing::ActuatorServiceProgram>(
            distribution->componentPath("corvane-requester-actuator"), configPath);
        ASSERT_TRUE(service->listening()) << "the service ended before it listened";
    }

    // The journal entries of requests to one path.
    std::vector<Json> received(const std::string& path) {
        std::vector<Json> entries;
        for (const Json& entry : core.journal()) {
            if (entry["path"] == path) entries.push_back(entry);
        }
        return entries;
    }

    testing::TemporaryHome home;
    testing::ScopedEnvironment owner{"CORVANE_TEST_DEVICE_OWNER", ownerApprovals()};
    testing::DevelopmentCore core;
    std::string configPath = home.path() + "/requester-actuator.json";
    std::unique_ptr<testing::RuntimeBuild> distribution;
    std::unique_ptr<testing::ActuatorServiceProgram> service;
    testing::EnrollmentBootstrapKit bootstrap;
    std::optional<crypto::P256PrivateKey> signerKey;
    Json pending;
    std::string seededMachineID;
};

TEST_F(ControllerAtTheService, TheLifecycleClientEnrollsTheMachineThroughTheService) {
    const testing::ProgramResult result = enroll();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(result.standardOutput, R"({"authorized":true,"machine_seed":{"machine_seed_id":")" + seededMachineID +
                                         R"("},"status":"completed","vault_name":"Family vault"})"
                                         "\n");
    const Json active = loadRequesterLifecycleRecord();
    EXPECT_EQ(active["state"], "active");
    EXPECT_EQ(active["seeded_machine_id"], seededMachineID);
    EXPECT_EQ(active["signer_public_key"], core.control("GET", "/_dev/authorizer")["signer_public_key"]);
}

TEST_F(ControllerAtTheService, ADeniedCeremonyAndARequestOnStandardErrorEndTheLifecycleClient) {
    const Json request = enrollmentRequest();
    openCeremony("denied");
    const testing::ProgramResult denied = startLifecycleClient(request).get();
    EXPECT_EQ(denied.exitStatus, 2);
    EXPECT_EQ(denied.standardOutput, "");
    EXPECT_EQ(denied.standardError, "requester lifecycle step failed: actuator_enroll: requester setup did not "
                                    "complete [CorvaneRequesterLifecycle#1] \n");
    // A denied setup lets the machine go: its pending record rolled back, its artifact burnt.
    const Json record = loadRequesterLifecycleRecord();
    EXPECT_EQ(record["state"], "vacant");
    EXPECT_NE(record.value("consumed_setup_artifact_sha256", std::string()), "");

    // Descriptor 2 is standard error, never a request: the client ends before it reads or connects.
    const std::size_t journaled = core.journal().size();
    const testing::ProgramResult onStandardError = testing::runProgram(
        controller(), {"--requester-lifecycle-client", "--request-fd", "2"}, {}, {});
    EXPECT_EQ(onStandardError.exitStatus, 2);
    EXPECT_EQ(onStandardError.standardOutput, "");
    EXPECT_EQ(onStandardError.standardError, "");
    EXPECT_EQ(core.journal().size(), journaled);
}

TEST_F(ControllerAtTheService, TheBridgeRelaysToTheCoreWithTheMachinesCredentials) {
    enrollAndPair();
    const std::string relay = bridgeLine(intent("GET", "/v1/services", kAgentProfile, kAgentActor));
    const std::string input = testing::kControllerPingLine + "\n" + relay + "\n" + "{\"version\":1,\n" +
                              R"({"version":"1","interface":"ping"})" "\n" +
                              R"({"version":1,"interface":"ping","extra":true})" "\n" +
                              R"({"version":1,"interface":"mcp_request","request":"GET /"})" "\n" + relay + "\n" +
                              connectLine() + "\n";
    const testing::ProgramResult result = bridge(input);
    EXPECT_EQ(result.exitStatus, 0);
    const std::string relayed = R"({"authorized":true,"result":{"method":"GET","path":"\/v1\/services","query":{}}})";
    EXPECT_EQ(outputLines(result.standardOutput),
              (std::vector<std::string>{
                  R"({"authorized":true,"lifecycle_state":"active","machine_identity_state":"verified",)"
                  R"("runtime_interface":"non_secret_intent","secret_unwrap_state":"verified"})",
                  relayed, testing::kControllerInvalidJson,
                  R"({"authorized":false,"error":"requester controller interface is unsupported"})",
                  R"({"authorized":false,"error":"requester controller ping was malformed"})",
                  R"({"authorized":false,"error":"requester controller request was malformed"})", relayed,
                  // The profile is paired already: the service answers from the record.
                  R"({"authorized":true,"result":{"result":{"local_channel_actor_principal":{"client_profile_id":)"
                  R"("agent-profile","local_channel_actor_id":"actor-1","status":"active"}},"status":"completed"}})"}));

    // Both reached the core under the machine's session, with the tenant and a proof it verified.
    EXPECT_EQ(received("/v1/machine-seed/requester-apps/connect").size(), 1u);
    const std::vector<Json> entries = received("/v1/services");
    ASSERT_EQ(entries.size(), 2u);
    for (const Json& entry : entries) {
        EXPECT_TRUE(entry["headers"]["authorization"].get<std::string>().starts_with("Bearer ")) << entry;
        EXPECT_EQ(entry["headers"]["x-corvane-tenant-id"], kTenant);
        EXPECT_TRUE(entry["headers"].contains("x-corvane-native-machine-proof"));
        EXPECT_EQ(entry["proof"], "verified");
        EXPECT_EQ(entry["verdict"], "answered");
    }
}

TEST_F(ControllerAtTheService, RefusalsAndSilencesOfTheCoreAndTheService) {
    enrollAndPair();
    const std::string relay = bridgeLine(intent("GET", "/v1/services", kAgentProfile, kAgentActor));

    // The core no longer knows the session, nor the one opened again after the first refusal.
    for (int refusal = 0; refusal < 2; ++refusal) {
        core.script(Json{{"path", "/v1/services"}, {"status", 401}, {"body", {{"error", "unknown session"}}}});
    }
    EXPECT_EQ(outputLines(bridge(relay + "\n").standardOutput),
              (std::vector<std::string>{R"({"authorized":false,"error":"this app\/channel is no longer connected to )"
                                        R"(Corvane","reason_code":"channel_not_recognized"})"}));

    // A service slower than the agent's wait (shortened for the bridge alone): it may yet carry the
    // request to the core, and the agent is told so.
    core.script(Json{{"path", "/v1/services"}, {"delay_ms", 60'000}});
    const testing::ProgramResult slow = bridge(relay + "\n", {{"CORVANE_TEST_AGENT_WAIT_DIVISOR", "10"}});
    EXPECT_EQ(slow.exitStatus, 0);
    EXPECT_EQ(outputLines(slow.standardOutput), std::vector<std::string>{testing::kControllerIntentTimedOut});

    // The service stopped: each line is a connection failure.
    EXPECT_EQ(service->stop(), 0);
    const testing::ProgramResult stopped = bridge(testing::kControllerPingLine + "\n" + relay + "\n");
    EXPECT_EQ(stopped.exitStatus, 0);
    EXPECT_EQ(outputLines(stopped.standardOutput),
              (std::vector<std::string>{testing::kControllerConnectionFailed, testing::kControllerConnectionFailed}));
}

// A refused agent leaves one line naming why, and a healthy controller's connections none: an
// actor this machine never approved, and an app whose connect the vault's owner has not approved.
TEST_F(ControllerAtTheService, EachRefusedAgentRequestLeavesOneLineWithItsReason) {
    enrollAndPair();
    const std::string logFile = home.path() + "/service.log";
    {
        testing::ScopedEnvironment log("CORVANE_TEST_LOG_FILE", logFile);
        EXPECT_EQ(service->stop(), 0);
        restartService();
    }
    core.control("POST", "/_dev/pairing", Json{{"decision", "await"}});
    const std::string unapproved = bridgeLine(intent("GET", "/v1/services", kAgentProfile, "actor-never-approved"));
    const std::string awaiting = bridgeLine(intent("POST", "/v1/machine-seed/requester-apps/connect", "awaited-profile",
                                                   "", Json{{"requested_display_name", "Another host"}}));
    const std::string relay = bridgeLine(intent("GET", "/v1/services", kAgentProfile, kAgentActor));
    const testing::ProgramResult result =
        bridge(testing::kControllerPingLine + "\n" + unapproved + "\n" + awaiting + "\n" + relay + "\n");
    const std::vector<std::string> answers = outputLines(result.standardOutput);
    ASSERT_EQ(answers.size(), 4u) << result.standardOutput;
    EXPECT_EQ(Json::parse(answers[1])["reason_code"], "channel_not_admitted") << answers[1];
    EXPECT_EQ(Json::parse(answers[2])["reason_code"], "channel_approval_not_adopted") << answers[2];
    EXPECT_EQ(Json::parse(answers[3])["authorized"], true) << answers[3];
    EXPECT_EQ(testing::withoutJobPlacementLine(testing::fileLines(logFile)),
              (std::vector<std::string>{
                  "stage=secret_use_not_authorized check=agent_request_refused reason=no_approved_profile_for_caller",
                  "stage=secret_use_not_authorized check=agent_pairing_refused "
                  "reason=channel_approval_not_adopted:core_did_not_approve"}));
}

// The bridge as an agent drives it: a line written, its answer read before the next line.
class AgentSession {
public:
    explicit AgentSession(const std::string& controller) {
        if (testing::spawnWithPipes(pid_, controller, {"--requester-controller-stdio"}, pipes_) != 0) pid_ = -1;
    }
    ~AgentSession() {
        close(pipes_.input);
        close(pipes_.output);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    // The answer line; "<no answer>" when none came within the limit, "<ended>" when the bridge ended.
    std::string ask(const std::string& line) {
        const std::string text = line + "\n";
        if (write(pipes_.input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "<not written>";
        const auto limit = std::chrono::steady_clock::now() + kAnswerLimit;
        for (;;) {
            std::size_t newline = buffered_.find('\n');
            if (newline != std::string::npos) {
                std::string answer = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return answer;
            }
            auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
            if (remaining.count() <= 0) return "<no answer>";
            struct pollfd entry {pipes_.output, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(remaining.count())) <= 0) continue;
            char chunk[4096];
            ssize_t count = read(pipes_.output, chunk, sizeof chunk);
            if (count <= 0) return "<ended>";
            buffered_.append(chunk, static_cast<std::size_t>(count));
        }
    }

private:
    // Longer than the bridge's own wait for any answer, so only a bridge that hangs reaches it.
    static constexpr std::chrono::milliseconds kAnswerLimit{60'000};
    pid_t pid_ = -1;
    testing::ProgramPipes pipes_;
    std::string buffered_;
};

// The state letter of /proc/<pid>/stat ('T' for a stopped process); 0 when it cannot be read.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(") ");
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// What the service answers a ping with, asked again while a loaded machine keeps the answer past
// the bridge's wait: a time-out never stands for a connection that failed.
std::string pingAnswer(AgentSession& agent) {
    constexpr int kTries = 8;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        std::string answer = agent.ask(testing::kControllerPingLine);
        if (answer != testing::kControllerTimedOut) return answer;
    }
    return testing::kControllerTimedOut;
}

// Whatever the moment the service is killed at, the bridge's next line after it is back is served.
TEST_F(ControllerAtTheService, TheBridgeIsServedAgainAfterTheServiceWasKilledAtAnyStageOfItsConnection) {
    const std::string& ping = testing::kControllerPingLine;
    const std::string& failed = testing::kControllerConnectionFailed;
    AgentSession agent(controller());
    const std::string served = pingAnswer(agent);
    ASSERT_EQ(Json::parse(served, nullptr, false).value("authorized", false), true) << served;

    // Nothing listens when the line comes.
    killService();
    EXPECT_EQ(agent.ask(ping), failed);
    restartService();
    EXPECT_EQ(pingAnswer(agent), served);

    // Killed while it admits the bridge's new connection: that service stops itself there.
    killService();
    {
        testing::ScopedEnvironment stopInAdmission{"CORVANE_TEST_STOP_IN_ADMISSION", "1"};
        restartService();
    }
    std::future<std::string> admitted = std::async(std::launch::async, [&] { return agent.ask(ping); });
    ASSERT_TRUE(testing::eventually([&] { return processState(service->pid()) == 'T'; }, kClaimArrivalLimit));
    killService();
    EXPECT_EQ(admitted.get(), failed);
    restartService();
    EXPECT_EQ(pingAnswer(agent), served);

    // Killed while a call waits for its answer.
    ASSERT_EQ(::kill(service->pid(), SIGSTOP), 0);
    std::future<std::string> waiting = std::async(std::launch::async, [&] { return agent.ask(ping); });
    killService();
    EXPECT_EQ(waiting.get(), failed);
    restartService();
    EXPECT_EQ(pingAnswer(agent), served);
}

// A service that takes connections and reads nothing (stopped here): a call larger than a socket
// holds still ends at the caller's limit, shortened for the test.
TEST_F(ControllerAtTheService, CallsToAStoppedServiceEndAtTheirLimitsWhateverTheirSize) {
    ASSERT_EQ(::kill(service->pid(), SIGSTOP), 0);
    const std::map<std::string, std::string> shortWaits{{"CORVANE_TEST_AGENT_WAIT_DIVISOR", "100"}};
    const std::string large = bridgeLine(intent("POST", "/v1/services", kAgentProfile, kAgentActor,
                                                Json{{"note", std::string(1 << 20, 'x')}}));
    const testing::ProgramResult relayed = bridge(large + "\n", shortWaits);
    EXPECT_EQ(relayed.exitStatus, 0);
    EXPECT_EQ(outputLines(relayed.standardOutput), std::vector<std::string>{testing::kControllerTimedOut});

    const Json request{{"authorization_artifact", std::string(1'000'000, 'A')},
                       {"base_url", core.url()},
                       {"setup_code", kSetupCode},
                       {"hosted_tenant_id", kTenant}};
    const testing::ProgramResult enrolling =
        testing::runProgram(controller(), {"--requester-lifecycle-client", "--request-fd", "3"}, {}, shortWaits,
                            testing::InheritedPipe{3, writeJSON(request)});
    EXPECT_EQ(enrolling.exitStatus, 2);
    EXPECT_EQ(enrolling.standardError,
              "requester lifecycle step failed: exact_use_prepare: exact-use setup did not respond \n");
    EXPECT_EQ(::kill(service->pid(), SIGCONT), 0);
}

// An agent's login fill from the controller through the service to the real browser worker, run by
// a test browser: a copy of the launcher named "chromium" with the command line of a browser the
// controller started for the staged extension, which starts the distribution's worker for that
// extension's origin. The core's vault holds the site's password, under the vault key the setup
// handed to this machine.
class AgentBrowserFill : public ControllerAtTheService {
protected:
    static constexpr const char* kVaultValue = "vault välue / 7";
    static constexpr const char* kChannelID = "channel-1";

    void SetUp() override {
        ControllerAtTheService::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        stageExtension();
        enrollAndPair();
        if (HasFatalFailure()) return;
        const Json record = loadRequesterLifecycleRecord();
        core.bindBrowserAuthorizer(record, seededMachineID, kTenant);
        core.control("POST", "/_dev/browser/approval", Json{{"approve", true}});
        core.control("POST", "/_dev/vault/items",
                     Json{{"item_id", "item_site"}, {"value", kVaultValue}, {"item_revision", 4},
                          {"safe_metadata", {{"site", "login.example.test"}}}});
    }

    // The extension staged in this home as the distribution's manifest describes it.
    void stageExtension() {
        stagedRoot = requesterStagedChromeExtensionURL();
        std::filesystem::create_directories(std::filesystem::path(stagedRoot).parent_path());
        for (std::filesystem::path directory = std::filesystem::path(stagedRoot).parent_path();
             directory.string().size() > home.path().size(); directory = directory.parent_path()) {
            ::chmod(directory.c_str(), 0700);
        }
        testing::writeExtensionTree(stagedRoot, testing::sampleExtensionFiles());
        const RequesterMeasuredRuntime measured =
            testing::measuredStagedBuild(distribution->buildDirectory(), distribution->carrierPath());
        testing::stageExtensionManifest(stagedRoot, measured.extensionManifestData);
    }

    // The browser, started now, with the worker below it; `environment` reaches the worker.
    void startBrowser(std::map<std::string, std::string> environment = {}) {
        const std::string chromium = bin.file("chromium");
        std::filesystem::copy_file(CORVANE_TEST_BROWSER_LAUNCHER_PATH, chromium);
        ::chmod(chromium.c_str(), 0755);
        const std::string profile = bin.file("DevTools Profile");
        ::mkdir(profile.c_str(), 0700);
        environment["CORVANE_TEST_NATIVE_HOST"] = distribution->componentPath("corvane-requester-browser-worker");
        environment["CORVANE_TEST_NATIVE_HOST_ORIGIN"] =
            "chrome-extension://" + requesterChromiumExtensionID(stagedRoot) + "/";
        browser.emplace(chromium,
                        std::vector<std::string>{"--remote-debugging-pipe", "--load-extension=" + stagedRoot,
                                                 "--disable-extensions-except=" + stagedRoot,
                                                 "--user-data-dir=" + profile},
                        environment);
    }

    // The channel introduced, the sample form reported and the worker's call parked.
    void helloContextAndPark() {
        browser->send(Json{{"type", "hello"}, {"browser_channel_id", kChannelID}, {"extension_version", "1.0.0"}});
        const std::optional<Json> hello = browser->nextFrame(kBrowserActionLimit);
        ASSERT_TRUE(hello.has_value());
        ASSERT_EQ((*hello)["type"], "hello_ack") << hello->dump();
        browser->send(testing::contextUpsertFor(testing::sampleDestination()));
        ASSERT_EQ(browser->nextFrame(kBrowserActionLimit).value_or(Json())["type"], "context_ack");
        browser->send(Json{{"type", "execute_next"}, {"browser_channel_id", kChannelID}});
    }

    // The one line the agent's controller wrote.
    static Json agentLine(std::future<testing::ProgramResult>& agent) {
        const testing::ProgramResult answered = agent.get();
        EXPECT_EQ(answered.exitStatus, 0);
        const std::vector<std::string> lines = outputLines(answered.standardOutput);
        EXPECT_EQ(lines.size(), 1u) << answered.standardOutput;
        return lines.size() == 1 ? Json::parse(lines[0]) : Json();
    }


    // The agent asks for a login fill (or a capture) at the site; its controller runs until the
    // browser answered.
    std::future<testing::ProgramResult> agentAsks(bool capture) {
        const Json site{{"top_level_origin", "https://login.example.test"}};
        const std::string line = bridgeLine(
            capture ? intent("POST", "/v1/vault/secret-actions/browser-capture-secret", kAgentProfile, kAgentActor,
                             Json{{"action", "capture_secret"}, {"browser_context", site}})
                    : intent("POST", "/v1/vault/secret-actions/browser-password", kAgentProfile, kAgentActor,
                             Json{{"action", "login"}, {"browser_context", site}}));
        const std::string path = controller();
        return std::async(std::launch::async, [path, line] {
            return testing::runProgram(path, {"--requester-controller-stdio"}, line + "\n");
        });
    }

    // Asks for the action until the worker's parked call takes it, and gives the frame the browser
    // got; `agent` is the controller of the request that reached it. The worker parks once it read
    // execute_next: an agent that came first is told the browser is reconnecting, and asks again.
    std::optional<Json> deliveredAction(std::future<testing::ProgramResult>& agent, bool capture = false) {
        agent = agentAsks(capture);
        std::optional<Json> frame;
        const bool reached = testing::eventually(
            [&] {
                frame = browser->nextFrame(std::chrono::milliseconds(20));
                if (frame) return true;
                if (agent.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
                const testing::ProgramResult early = agent.get();
                EXPECT_NE(early.standardOutput.find("\"browser_reconnecting\""), std::string::npos)
                    << early.standardOutput;
                agent = agentAsks(capture);
                return false;
            },
            kBrowserActionLimit);
        return reached ? frame : std::nullopt;
    }

    testing::TemporaryDirectory bin;
    std::string stagedRoot;
    std::optional<testing::NativeMessagingHarness> browser;
};

TEST_F(AgentBrowserFill, TheWorkerFillsTheVaultsPasswordAndTheAgentHearsItWasDelivered) {
    startBrowser();
    helloContextAndPark();

    std::future<testing::ProgramResult> agent;
    const std::optional<Json> action = deliveredAction(agent);
    ASSERT_TRUE(action.has_value());
    EXPECT_EQ((*action)["type"], "browser_secret_action") << action->dump();
    EXPECT_EQ((*action)["browser_action"], "login");
    EXPECT_EQ((*action)["current_password_value"], kVaultValue);
    EXPECT_EQ((*action)["destination_context"], testing::sampleDestination());

    browser->send(Json{{"type", "fill_result"}, {"action_id", (*action)["action_id"]}, {"status", "filled"}});
    EXPECT_EQ(browser->nextFrame(kBrowserActionLimit),
              (Json{{"action_id", (*action)["action_id"]}, {"status", "filled"}, {"type", "actuator_complete"}}));

    const Json line = agentLine(agent);
    EXPECT_EQ(line["authorized"], true) << line.dump();
    EXPECT_EQ(line["result"]["stage"], "delivered") << line.dump();
    EXPECT_EQ(line["result"]["secret_returned"], false);

    browser->closeInput();
    EXPECT_TRUE(browser->outputEnds());
    EXPECT_EQ(browser->exitStatus(), 0);
}

TEST_F(AgentBrowserFill, ABrowserThatStaysSilentEndsTheActionAtTheWorkersDeadline) {
    const std::string workerLog = home.path() + "/worker.log";
    startBrowser({{"CORVANE_TEST_BROWSER_ACTION_DEADLINE_MS", kShortBrowserDeadlineMs},
                  {"CORVANE_TEST_OBSERVATION_RETRY_MS", "20"},
                  {"CORVANE_TEST_LOG_FILE", workerLog}});
    helloContextAndPark();
    std::future<testing::ProgramResult> agent;
    const std::optional<Json> action = deliveredAction(agent);
    ASSERT_TRUE(action.has_value());
    ASSERT_EQ((*action)["type"], "browser_secret_action") << action->dump();

    // The browser never answers.
    EXPECT_EQ(browser->nextFrame(kBrowserActionLimit), (Json{{"action_id", (*action)["action_id"]},
                                          {"error", "protected browser action was not delivered"},
                                          {"reason_code", "deadline_exceeded"},
                                          {"type", "actuator_failed"}}));
    const Json line = agentLine(agent);
    EXPECT_EQ(line["result"]["stage"], "deadline_exceeded") << line.dump();
    EXPECT_EQ(line["result"]["secret_returned"], false);

    // Page facts under a name no job can have are refused by the service, once more after a
    // pause, then dropped.
    browser->send(Json{{"type", "fill_observations"},
                       {"action_id", "no/such/job"},
                       {"observations", {{"password_cleared", true}}}});
    EXPECT_TRUE(testing::eventually([&] {
        const std::vector<std::string> lines = testing::fileLines(workerLog);
        return std::count(lines.begin(), lines.end(),
                          "stage=browser_action_not_delivered check=worker_observations_dropped_after_retry") == 1;
    })) << testing::readTextFile(workerLog);

    // A frame of no bytes is no message: the worker ends with its fatal frame.
    browser->sendBytes(testing::nativeMessagingHeader(0));
    EXPECT_EQ(browser->nextFrame(kBrowserActionLimit), (Json{{"error", "protected browser actuator failed"},
                                          {"reason_code", "corvane_internal_error"},
                                          {"type", "actuator_failed"}}));
    EXPECT_TRUE(browser->outputEnds());
    EXPECT_EQ(browser->exitStatus(), 2);
}

TEST_F(AgentBrowserFill, ACapturedValueIsWrittenBackToTheVaultBeforeTheAgentHearsOfIt) {
    startBrowser();
    helloContextAndPark();
    std::future<testing::ProgramResult> agent;
    const std::optional<Json> action = deliveredAction(agent, true);
    ASSERT_TRUE(action.has_value());
    ASSERT_EQ((*action)["type"], "browser_secret_action") << action->dump();
    EXPECT_EQ((*action)["browser_action"], "capture_secret");
    EXPECT_EQ((*action)["current_password_value"], nullptr);

    // The page's value, as the site holds it, spaces and all.
    const std::string captured = " captured välue\n";
    browser->send(Json{{"type", "fill_result"},
                       {"action_id", (*action)["action_id"]},
                       {"status", "completed"},
                       {"generated_password", captured},
                       {"runner_result", testing::runnerResultAtDestination(testing::sampleDestination())}});
    EXPECT_EQ(browser->nextFrame(kBrowserActionLimit),
              (Json{{"action_id", (*action)["action_id"]}, {"status", "completed"}, {"type", "actuator_complete"}}));
    const Json line = agentLine(agent);
    EXPECT_EQ(line["result"]["stage"], "completed") << line.dump();

    // The core stored it as the item's next revision, before the browser's result reached it.
    const Json writebacks = core.control("GET", "/_dev/browser-actions/jobs")["writebacks"];
    ASSERT_EQ(writebacks.size(), 1u) << writebacks.dump();
    EXPECT_FALSE(writebacks[0].contains("reason")) << writebacks.dump();
    EXPECT_EQ(writebacks[0]["value_sha256"], sha256Hex(std::string_view(captured)));
    std::vector<std::string> order;
    for (const Json& entry : core.journal()) {
        const std::string path = entry["path"].is_string() ? entry["path"].get<std::string>() : "";
        if (path.starts_with("/v1/machine-seed/browser-actions/")) order.push_back(path.substr(path.rfind('/') + 1));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"writeback", "result"}));
}

}  // namespace
}  // namespace corvane
