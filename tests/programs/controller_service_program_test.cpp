#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/crypto/p256.hpp"
#include "tests/programs/controller_lines.hpp"
#include "tests/support/actuator_service_program.hpp"
#include "tests/support/development_core.hpp"
#include "tests/support/enrollment_bootstrap_kit.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/runtime_build.hpp"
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
// setup leaves names the key that later signs the agent's pairing.
class ControllerAtTheService : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WHEN_ROOT();
        distribution = std::make_unique<testing::RuntimeBuild>(testing::installedActuator(CORVANE_ACTUATOR_PATH));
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
            return testing::runProgram(path, {"--requester-lifecycle-client", "--request-fd", std::to_string(descriptor)},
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
    // service holds in custody.
    void approveWhenClaimed() {
        ASSERT_TRUE(testing::eventually(
            [&] { return !core.control("GET", "/_dev/enrollment")["ceremony"]["claim"].is_null(); },
            kClaimArrivalLimit));
        pending = loadRequesterLifecycleRecord();
        testing::SetupAuthorizationKit kit(*signerKey, pending, loadUseState().value());
        seededMachineID = kit.seededMachineID();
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
        return run.get();
    }

    // An enrolled machine as the core knows it, the configuration naming the core, and the agent's
    // profile paired through the controller.
    void enrollAndPair() {
        testing::ProgramResult enrolled = enroll();
        ASSERT_EQ(enrolled.exitStatus, 0) << enrolled.standardError;
        core.registerMachine(seededMachineID, pending["machine_identity_public_key"].get<std::string>(), core.url(),
                             kTenant);
        testing::writeTextFile(configPath, Json{{"base_url", core.url()},
                                                {"seeded_machine_id", seededMachineID},
                                                {"hosted_tenant_id", kTenant}}
                                               .dump());
        core.control("POST", "/_dev/pairing",
                     Json{{"decision", "approve"}, {"local_channel_actor_id", kAgentActor}, {"vault_id", pending["vault_id"]}});
        const testing::ProgramResult paired = bridge(connectLine() + "\n");
        ASSERT_EQ(Json::parse(paired.standardOutput)["result"]["status"], "completed") << paired.standardOutput;
    }

    static std::string connectLine() {
        return bridgeLine(intent("POST", "/v1/machine-seed/requester-apps/connect", kAgentProfile, "",
                                 Json{{"requested_display_name", "Agent host"}}));
    }

    testing::ProgramResult bridge(const std::string& input, const std::map<std::string, std::string>& environment = {}) {
        return testing::runProgram(controller(), {"--requester-controller-stdio"}, input, environment);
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
    EXPECT_EQ(loadRequesterLifecycleRecord()["state"], "setup_pending");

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

    // A core slower than the agent's shortened wait.
    core.script(Json{{"path", "/v1/services"}, {"delay_ms", 60'000}});
    const testing::ProgramResult slow = bridge(relay + "\n", {{"CORVANE_TEST_CONTROLLER_WAIT_DIVISOR", "10"}});
    EXPECT_EQ(slow.exitStatus, 0);
    EXPECT_EQ(outputLines(slow.standardOutput), std::vector<std::string>{testing::kControllerTimedOut});

    // The service stopped: each line is a connection failure.
    EXPECT_EQ(service->stop(), 0);
    const testing::ProgramResult stopped = bridge(testing::kControllerPingLine + "\n" + relay + "\n");
    EXPECT_EQ(stopped.exitStatus, 0);
    EXPECT_EQ(outputLines(stopped.standardOutput),
              (std::vector<std::string>{testing::kControllerConnectionFailed, testing::kControllerConnectionFailed}));
}

}  // namespace
}  // namespace corvane
