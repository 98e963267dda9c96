#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "actuator/browser_channel/browser_actuator.hpp"
#include "actuator/core_channel/local_channel_registration.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/exact_use/ledgers.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "tests/actuator/browser_channel/browser_service_fixture.hpp"
#include "tests/support/browser_action_kit.hpp"
#include "tests/support/pending_grant_kit.hpp"

namespace corvane::testing {

// A reply block that keeps what it was answered, for calls answered later (a park) or at once.
// One made `undeliverable` keeps the answer but reports that it never reached the worker.
class HeldReply {
public:
    HeldReply() = default;
    explicit HeldReply(bool undeliverable) : undeliverable_(undeliverable) {}

    RequesterBrowserReply block() {
        return [state = state_, sent = !undeliverable_](const Json& answer) {
            std::lock_guard<std::mutex> guard(state->lock);
            state->answers.push_back(answer);
            return sent;
        };
    }
    std::vector<Json> answers() const {
        std::lock_guard<std::mutex> guard(state_->lock);
        return state_->answers;
    }
    // The one answer; none while the call is still held.
    std::optional<Json> answer() const {
        const std::vector<Json> all = answers();
        EXPECT_LE(all.size(), 1u) << "a call is answered once";
        return all.empty() ? std::nullopt : std::optional<Json>(all.front());
    }

private:
    struct State {
        std::mutex lock;
        std::vector<Json> answers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    bool undeliverable_ = false;
};

// One browser channel after a worker's successful hello for "channel-1" (the development core
// enrolls its companion), with the browser context of the sample destination,
// and grants this process asked for, pending in the process-wide grant ledger, for deliveries
// that need no core.
class BrowserChannelAfterHello : public BrowserServiceTest {
protected:
    static constexpr const char* kChannelID = "channel-1";
    static constexpr const char* kOrigin = "https://login.example.test";

    void SetUp() override {
        initializeRequesterProcessConstants();
        // The worker's hello, over the local service layer, sets up the channel; the test then
        // calls the channel's service in this process as the worker's connection would.
        serve();
        const std::vector<Json> hello =
            callAsWorker({{"browserHello:withReply:", Json{{"type", "hello"}, {"browser_channel_id", kChannelID}}}});
        ASSERT_EQ(hello.size(), 1u);
        ASSERT_EQ(hello[0]["type"], "hello_ack") << hello[0].dump();
        actuator = actuators().at(0);
        ASSERT_EQ(answerOf(&CorvaneBrowserActuator::upsertBrowserContext, contextUpsertFor(sampleDestination()))["type"],
                  "context_ack");
        // The hello installed the companion's profile: the request proofs name the store as it is now.
        grants.emplace(activeRequesterLifecycle());
        grants->requestBinding = Json{{"path", "/v1/vault/secret-actions/browser-password"},
                                      {"body", {{"action", "generate_password"},
                                                {"browser_context", {{"top_level_origin", kOrigin}}}}}};
    }
    void TearDown() override {
        if (actuator) actuator->shutdown();
    }

    using Method = void (CorvaneBrowserActuator::*)(const Json&, RequesterBrowserReply);

    // The answer of a call that must be answered at once.
    Json answerOf(Method method, const Json& request) { return answerOf(*actuator, method, request); }
    static Json answerOf(CorvaneBrowserActuator& on, Method method, const Json& request) {
        HeldReply reply;
        (on.*method)(request, reply.block());
        const std::optional<Json> answer = reply.answer();
        EXPECT_TRUE(answer.has_value()) << "answered at once";
        return answer.value_or(Json());
    }

    // Parks a call for the channel; the reply holds its answer once there is one.
    HeldReply park(bool undeliverable = false) {
        HeldReply reply(undeliverable);
        actuator->parkBrowserAction(Json{{"browser_channel_id", kChannelID}}, reply.block());
        return reply;
    }

    // The core's grant payload for a password generation at the sample destination, answering a
    // request this process registered as pending just now.
    Json grantPayload(const std::string& requestID) {
        const Json request =
            grants->registerRequest(randomNonceHex(), Json{{"seeded_machine_id", record["seeded_machine_id"]},
                                                           {"machine_key_fingerprint", machineKeyFingerprint(record)},
                                                           {"requester_profile_id", "profile-1"},
                                                           {"requester_actor_id", "actor-1"}});
        const Json destination = sampleDestination();
        return Json{{"delivery_action", "browser_secret_runner"},
                    {"browser_action", "generate_password"},
                    {"expected_context", {{"top_level_origin", kOrigin}}},
                    {"destination_context", destination},
                    {"native_machine_request_proof", request},
                    {"native_machine_request_proof_sha256", RequesterExactUseGrantLedger::proofDigest(request)},
                    {"local_channel_actor_profile_id", "profile-1"},
                    {"local_channel_actor_id", "actor-1"},
                    {"request_id", requestID},
                    {"expires_at_epoch_ms", clock.nowMilliseconds() + 60000},
                    {"destination_context_hash", sha256Hex(canonicalJSONData(destination))}};
    }

    // Parks a call and delivers a fresh grant into it.
    RequesterBrowserDelivery deliverFresh(const std::string& actionID, HeldReply* parked = nullptr) {
        HeldReply reply = park();
        RequesterBrowserDelivery delivery =
            actuator->deliverBrowserAction(actionID, grantPayload(actionID), clock.nowMilliseconds() + 60000);
        if (parked) *parked = reply;
        return delivery;
    }

    std::shared_ptr<CorvaneBrowserActuator> actuator;
    std::optional<PendingGrantKit> grants;
};

}  // namespace corvane::testing
