#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "actuator/browser_channel/browser_actuator.hpp"
#include "actuator/browser_channel/browser_actuator_protocol.hpp"
#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/xpc/listener.hpp"
#include "tests/support/browser_admission_kit.hpp"
#include "tests/support/development_core.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/profile_authorization_kit.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::testing {

// The admission gate of the tests: yields whatever admission the test sets (none: the browser can
// no longer be verified).
class ScriptedAdmissionGate {
public:
    explicit ScriptedAdmissionGate(std::optional<RequesterBrowserExtensionAdmission> current)
        : current_(std::move(current)) {}
    void set(std::optional<RequesterBrowserExtensionAdmission> current) {
        std::lock_guard<std::mutex> guard(lock_);
        current_ = std::move(current);
    }
    std::shared_ptr<const RequesterBrowserExtensionAdmissionGate> gate() {
        return std::make_shared<RequesterBrowserExtensionAdmissionGate>([this] {
            std::lock_guard<std::mutex> guard(lock_);
            ++asked_;
            return current_;
        });
    }
    int asked() {
        std::lock_guard<std::mutex> guard(lock_);
        return asked_;
    }

private:
    std::mutex lock_;
    std::optional<RequesterBrowserExtensionAdmission> current_;
    int asked_ = 0;
};

// Answers a direct call of one protocol method, which must answer exactly once.
inline Json answerOf(CorvaneBrowserActuator& actuator,
                     void (CorvaneBrowserActuator::*method)(const Json&, RequesterBrowserReply), const Json& request) {
    Json answer;
    int answers = 0;
    (actuator.*method)(request, [&](const Json& reply) {
        answer = reply;
        ++answers;
        return true;
    });
    EXPECT_EQ(answers, 1);
    return answer;
}

// An enrolled machine whose lifecycle record names the authorizer that the development core on
// loopback plays, a core that knows the machine, and the browser service on a real socket of
// the local service layer: every accepted connection gets a browser actuator for the admitted
// browser, with the scripted gate. The browser worker is a copy of the test client under the
// worker's name.
class BrowserServiceTest : public ::testing::Test {
protected:
    static constexpr const char* kSeededMachineId = "seeded-machine-1";
    static constexpr const char* kTenant = "tenant-1";

    BrowserServiceTest() {
        // The core plays the vault's authorizer: the record names the key the core made.
        const std::optional<Bytes> authorizerKey = standardBase64Decode(
            core.control("POST", "/_dev/browser/authorizer", Json::object())["public_key"].get<std::string>());
        record = activeRecordNamingSigner(authorizerKey.value());
        record["core_base_url"] = core.url() + "/";
        record["seeded_machine_id"] = kSeededMachineId;
        record["tenant_id"] = kTenant;
        storeRequesterLifecycleRecordAtomically(record);
        writeTextFile(configPath, Json{{"base_url", core.url()},
                                       {"seeded_machine_id", kSeededMachineId},
                                       {"hosted_tenant_id", kTenant}}
                                      .dump());
        core.registerMachine(kSeededMachineId, record["machine_identity_public_key"].get<std::string>(), core.url(),
                             kTenant);
        // The agent profile the browser actions come from, approved by the vault.
        core.approveProfile("profile-1", "actor-1");
        core.setClock(clock.nowMilliseconds());
        bindAuthorizer();
        approve(true);

        std::filesystem::create_directories(workerDirectory);
        std::filesystem::copy_file(CORVANE_TEST_BROWSER_CLIENT_PATH, workerPath);
        chmod(workerPath.c_str(), 0755);
    }

    ~BrowserServiceTest() override {
        listener_.reset();
        for (const auto& actuator : actuators_) RequesterBrowserChannelRegistry::shared().unregisterChannel(actuator.get());
    }

    void approve(bool on) { core.control("POST", "/_dev/browser/approval", Json{{"approve", on}}); }

    // Gives the core's authorizer the bindings of `record`, for the authorizations it signs.
    void bindAuthorizer() {
        core.bindBrowserAuthorizer(record, kSeededMachineId, kTenant);
    }

    std::string origin() const { return "chrome-extension://" + admission.extensionID + "/"; }

    // A peer record of the worker as the listener makes it for an admitted browser worker.
    PeerIdentity workerPeer(const PeerIdentity& base) const {
        PeerIdentity peer = base;
        peer.browserOrigin = origin();
        peer.browserAdmission = admission.authorizationScope();
        return peer;
    }

    // An actuator made in this process for a peer that names the worker copy (for the steps that
    // do not talk through a connection).
    std::shared_ptr<CorvaneBrowserActuator> localActuator() {
        PeerIdentity peer = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC);
        peer.executablePath = workerPath;
        return std::make_shared<CorvaneBrowserActuator>(configPath, workerPeer(peer), admission, gate.gate());
    }

    // Starts the browser service on its socket.
    void serve() {
        listener_ = xpc::Listener::atPath(socketPath, std::make_shared<Delegate>(*this));
        listener_->resume();
    }

    // Runs the worker copy making the calls on one connection; its reply lines.
    std::vector<Json> callAsWorker(const std::vector<std::pair<std::string, Json>>& calls) {
        std::vector<std::string> arguments{socketPath};
        for (const auto& [method, argument] : calls) {
            arguments.push_back(method);
            arguments.push_back(argument.dump());
        }
        const ProgramResult result = runProgram(workerPath, arguments);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        std::vector<Json> replies;
        std::size_t start = 0;
        for (std::size_t end; (end = result.standardOutput.find('\n', start)) != std::string::npos; start = end + 1) {
            replies.push_back(Json::parse(result.standardOutput.substr(start, end - start)));
        }
        return replies;
    }

    std::vector<Json> received(const std::string& path) {
        std::vector<Json> entries;
        for (const Json& entry : core.journal()) {
            if (entry["path"] == path) entries.push_back(entry);
        }
        return entries;
    }

    std::vector<std::shared_ptr<CorvaneBrowserActuator>> actuators() {
        std::lock_guard<std::mutex> guard(actuatorsLock_);
        return actuators_;
    }

    InstalledManualClock clock;
    TemporaryHome home;
    DevelopmentCore core;
    RequesterBrowserExtensionAdmission admission = normalChromeAdmission();
    ScriptedAdmissionGate gate{admission};
    Json record;
    std::string configPath = home.path() + "/requester-actuator.json";
    std::string socketPath = home.path() + "/run/browser-service/actuator.sock";
    std::string workerDirectory = home.path() + "/worker";
    std::string workerPath = workerDirectory + "/corvane-requester-browser-worker";
    // Whether a connection's service is shut down when the connection ends, as the listener does.
    bool shutDownWithConnection = false;

private:
    class Delegate final : public xpc::ListenerDelegate {
    public:
        explicit Delegate(BrowserServiceTest& test) : test_(test) {}
        bool shouldAcceptNewConnection(xpc::ServerConnection& connection) override {
            const PeerIdentity peer = test_.workerPeer(
                requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC, connection.peer()));
            auto actuator = std::make_shared<CorvaneBrowserActuator>(test_.configPath, peer, test_.admission,
                                                                     test_.gate.gate());
            connection.setExportedInterface(corvaneBrowserActuatorInterface(actuator));
            if (test_.shutDownWithConnection) connection.setInvalidationHandler([actuator] { actuator->shutdown(); });
            std::lock_guard<std::mutex> guard(test_.actuatorsLock_);
            test_.actuators_.push_back(actuator);
            return true;
        }

    private:
        BrowserServiceTest& test_;
    };

    std::mutex actuatorsLock_;
    std::vector<std::shared_ptr<CorvaneBrowserActuator>> actuators_;
    std::unique_ptr<xpc::Listener> listener_;
};

}  // namespace corvane::testing
