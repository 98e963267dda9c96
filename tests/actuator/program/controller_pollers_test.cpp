/*
 * Serves the actuator's listener on a socket in the test's home and plays the controller from the
 * same process, to see when polling for native-action jobs starts and stops. submit sends an
 * intent; once one is authorized, the delegate holds an actuator for the connection, and its polls
 * follow the fixture's clock, which the tests move by hand. The polls are counted as requests that
 * the core received. Things that must happen are awaited with eventually, and things that must not
 * are watched with staysFalse.
 */
#include <unistd.h>

#include <memory>

#include "actuator/core_channel/caller_chain.hpp"
#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/program/listener_factories.hpp"
#include "actuator/service/intent_endpoint.hpp"
#include "platform/xpc/client_connection.hpp"
#include "platform/xpc/listener.hpp"
#include "tests/actuator/core_channel/delivery_job_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace corvane {
namespace {

using testing::eventually;
using testing::staysFalse;

constexpr const char* kNextNativeJob = "/v1/machine-seed/delivery-jobs/native-action/next";

// The service's own objects for a trusted controller, served on a socket of the test: the test
// process is the controller, and the lifecycle record approves it for "profile-1"/"actor-1".
class ControllerPollers : public testing::DeliveryJobCore {
protected:
    void SetUp() override {
        DeliveryJobCore::SetUp();
        // The caller guard is observed from this very process, so the stored approval fits the
        // peer that will connect. A guard that cannot be observed becomes an empty object.
        const PeerIdentity self = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC, getpid());
        Json approved{{"status", "active"},
                      {"client_profile_id", "profile-1"},
                      {"local_channel_actor_id", "actor-1"},
                      {"caller_guard", observedCallerGuard(self, "profile-1").value_or(Json::object())}};
        record["approved_profiles"] = Json::array({approved});
        // Stored before the listener starts, so that the approval is in place when the first
        // intent arrives.
        storeRequesterLifecycleRecordAtomically(record);

        // The controller check accepts this process alone and the other two refuse, so the test's
        // connection can be taken for a controller and nothing else.
        RequesterPeerChecks checks;
        checks.controllerTrusted = [](const std::string&, std::int32_t pid, RequesterAdmissionMeasurement&) {
            return pid == getpid();
        };
        checks.browserWorkerAdmission = [](const std::string&, std::int32_t) {
            return std::optional<RequesterBrowserExtensionAdmission>();
        };
        checks.lifecycleClientTrusted = [](const std::string&, std::int32_t, RequesterAdmissionMeasurement&) {
            return false;
        };
        delegate = std::make_shared<CorvaneRequesterActuatorListenerDelegate>(configPath, requesterListenerFactories(),
                                                                              checks);
        listener = xpc::Listener::atPath(socketPath, delegate);
        listener->resume();
        client = xpc::ClientConnection::atPath(socketPath);
    }
    void TearDown() override {
        // The client goes before the listener, so that the listener stops with no connection of
        // the test still open.
        client.reset();
        listener->stop();
    }

    // Rewrites a core request as an intent: body becomes payload and the query is empty. It waits
    // for the reply, so a test can look at the effects of the intent once it returns.
    Json submit(const Json& request) {
        Json intent{{"method", request["method"]},
                    {"path", request["path"]},
                    {"query", Json::object()},
                    {"payload", request["body"]},
                    {"client_profile_id", request["client_profile_id"]},
                    {"local_channel_actor_id", request["local_channel_actor_id"]}};
        const xpc::WaitedReply waited = client->sendAndWait(std::string(kRequesterSubmitIntentSelector), intent,
                                                            Json{{"authorized", false}}, kNoDeadline);
        return waited.reply;
    }

    // home belongs to the base class, which C++ constructs before these members, so it can be used
    // in this initializer.
    std::string socketPath = home.path() + "/run/actuator.sock";
    std::shared_ptr<CorvaneRequesterActuatorListenerDelegate> delegate;
    std::unique_ptr<xpc::Listener> listener;
    std::unique_ptr<xpc::ClientConnection> client;
};

TEST_F(ControllerPollers, TheFirstAuthorizedIntentStartsPollingAndTheJobItQueuedIsRunAndAcknowledged) {
    EXPECT_EQ(submit(runBundleRequest(runBundleBody(tool())))["authorized"], true);
    // Read without waiting, so the actuator must already be in place when the authorized reply
    // arrives.
    ASSERT_EQ(delegate->nativeActionActuators.count(), 1U);
    EXPECT_TRUE(staysFalse([&] { return !received(kNextNativeJob).empty(); })) << "nothing before the first tick";

    // 250 ms on the test clock bring the first tick, which fetches the job that the intent queued,
    // runs it and acknowledges it. The run itself takes real time, hence the wait.
    clock->advanceMilliseconds(250);
    ASSERT_TRUE(eventually([&] { return core.control("GET", "/_dev/delivery-jobs")["acknowledgements"].size() == 1; }));
    const Json ack = core.control("GET", "/_dev/delivery-jobs")["acknowledgements"][0]["body"];
    EXPECT_EQ(ack["status"], "inject_delivered");
    EXPECT_EQ(ack["message"], nullptr);
    EXPECT_EQ(ack["details"]["exit_code"], 0);
    // One poll up to here: finishing a job does not lead to another request before the clock moves
    // on.
    EXPECT_EQ(received(kNextNativeJob).size(), 1U);
    EXPECT_EQ(received(kNextNativeJob)[0]["raw_query"], "timeout_ms=0");

    // A second poll after a further 1000 ms shows that serving a job does not end the polling.
    clock->advanceMilliseconds(1000);
    EXPECT_TRUE(eventually([&] { return received(kNextNativeJob).size() == 2; }));
    // The test process is no in-app agent: its in-app browser poller never asks.
    EXPECT_TRUE(received("/v1/machine-seed/delivery-jobs/codex-browser/next").empty());
}

TEST_F(ControllerPollers, AnUnauthorizedAnswerStartsNothingAndClosingTheControllerStopsPolling) {
    Json refused = runBundleRequest(runBundleBody(tool()));
    // The stored approval names "actor-1", so this intent comes from an actor that is not
    // approved.
    refused["local_channel_actor_id"] = "actor-2";
    // Being unequal to true also covers a reply that has no authorized key.
    EXPECT_NE(submit(refused)["authorized"], true);
    // Twenty times the 250 ms that bring the first poll after an authorized intent, so a poller
    // started by mistake would show itself.
    clock->advanceMilliseconds(5000);
    EXPECT_TRUE(staysFalse([&] { return !received(kNextNativeJob).empty(); }));

    // The same connection is used again: an earlier refusal must not keep a later authorized
    // intent from starting the polling.
    EXPECT_EQ(submit(runBundleRequest(runBundleBody(tool())))["authorized"], true);
    clock->advanceMilliseconds(250);
    ASSERT_TRUE(eventually([&] { return received(kNextNativeJob).size() == 1; }));
    // The job it served has run to its end: the tick is over before the controller goes.
    ASSERT_TRUE(eventually([&] { return core.control("GET", "/_dev/delivery-jobs")["acknowledgements"].size() == 1; }));

    client.reset();
    ASSERT_TRUE(eventually([&] { return delegate->nativeActionActuators.count() == 0; }));
    // Counted after the actuator is gone, so that only polls made after the close can raise the
    // number.
    const std::size_t polls = received(kNextNativeJob).size();
    clock->advanceMilliseconds(5000);
    EXPECT_TRUE(staysFalse([&] { return received(kNextNativeJob).size() > polls; }));
}

}  // namespace
}  // namespace corvane
