#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actuator/browser_channel/core_authority.hpp"
#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/service/intent_endpoint.hpp"
#include "platform/clock/clock.hpp"
#include "platform/xpc/client_connection.hpp"
#include "platform/xpc/listener.hpp"
#include "tests/actuator/core_channel/core_channel_fixture.hpp"

namespace corvane::testing {

// An enrolled machine with its development core, whose lifecycle record names the core's signer
// device, served over the real local service layer the way the actuator serves a trusted
// controller: each connection gets a core authority (its peer record from the connection) and an
// intent endpoint forwarding to it. The socket is the test's own and the test process the client,
// so the peer is this process.
class ControllerEndpoint : public EnrolledMachineWithCore {
protected:
    ControllerEndpoint() {
        socketPath = home.path() + "/service/actuator.sock";
        const Json signer = core.control("GET", "/_dev/authorizer");
        record = storeActiveRecord(Json{{"core_base_url", core.url() + "/"},
                                        {"seeded_machine_id", kSeededMachineId},
                                        {"tenant_id", kTenant},
                                        {"signer_device_id", signer["signer_device_id"]},
                                        {"signer_public_key", signer["signer_public_key"]},
                                        {"signer_key_id", signer["signer_key_id"]},
                                        {"signer_key_fingerprint", signer["signer_key_fingerprint"]}});
        listener = xpc::Listener::atPath(socketPath, std::make_shared<Delegate>(*this));
        listener->resume();
    }
    ~ControllerEndpoint() override {
        client.reset();
        listener->stop();
    }

    // How the core answers connects from now on.
    void pairing(const Json& decision) {
        Json body = decision;
        body["vault_id"] = record["vault_id"];
        core.control("POST", "/_dev/pairing", body);
    }

    Json call(const std::string& selector, const std::optional<Json>& argument) {
        if (!client) client = xpc::ClientConnection::atPath(socketPath);
        const xpc::WaitedReply waited =
            client->sendAndWait(selector, argument, Json{{"authorized", false}, {"error", "no reply"}}, kNoDeadline);
        EXPECT_TRUE(waited.answered);
        EXPECT_FALSE(waited.error.has_value()) << (waited.error ? waited.error->description() : "");
        return waited.reply;
    }
    Json ping() { return call(std::string(kRequesterPingSelector), std::nullopt); }
    Json submit(const Json& intent) { return call(std::string(kRequesterSubmitIntentSelector), intent); }

    static Json intent(const std::string& method, const std::string& path, const Json& payload = Json::object(),
                       const Json& query = Json::object(), const std::string& profile = "profile-1",
                       const std::string& actor = "actor-1") {
        return Json{{"method", method},     {"path", path},
                    {"query", query},       {"payload", payload},
                    {"client_profile_id", profile}, {"local_channel_actor_id", actor}};
    }

    std::vector<std::pair<std::string, std::string>> started() {
        std::lock_guard guard(mutex);
        return starts;
    }

    std::string socketPath;
    std::optional<RequesterBrowserCheckpoint> checkpoint;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> starts;
    // What the pollers' start does beyond being recorded (a test's reading of the record); set
    // before the first intent.
    std::function<void()> onStart;
    std::vector<Json> peers;
    std::unique_ptr<xpc::Listener> listener;
    std::unique_ptr<xpc::ClientConnection> client;

private:
    class Delegate final : public xpc::ListenerDelegate {
    public:
        explicit Delegate(ControllerEndpoint& fixture) : fixture_(fixture) {}
        bool shouldAcceptNewConnection(xpc::ServerConnection& connection) override {
            const PeerIdentity peer = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC, connection.peer());
            {
                std::lock_guard guard(fixture_.mutex);
                fixture_.peers.push_back(peer.toJson());
            }
            auto authority = std::make_shared<RequesterCoreAuthority>(
                fixture_.configPath, peer, fixture_.services, fixture_.checkpoint.value_or(RequesterBrowserCheckpoint{}));
            auto endpoint = std::make_shared<const RequesterIntentEndpoint>(requesterIntentForwarding(
                authority, [this](const std::string& profile, const std::string& actor) {
                    {
                        std::lock_guard guard(fixture_.mutex);
                        fixture_.starts.emplace_back(profile, actor);
                    }
                    if (fixture_.onStart) fixture_.onStart();
                }));
            connection.setExportedInterface(requesterControllerInterface(endpoint));
            return true;
        }

    private:
        ControllerEndpoint& fixture_;
    };
};

}  // namespace corvane::testing
