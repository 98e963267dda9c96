#include <gtest/gtest.h>

#include <future>
#include <string>

#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/custody/exact_use_state.hpp"
#include "actuator/custody/pending_lifecycle_preparation.hpp"
#include "actuator/custody/setup_artifact.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/service/lifecycle_service.hpp"
#include "actuator/service/requester_enrollment.hpp"
#include "platform/clock/clock.hpp"
#include "platform/local_auth/scripted_authenticator.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "platform/text/base64.hpp"
#include "tests/support/development_core.hpp"
#include "tests/support/enrollment_bootstrap_kit.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/runtime_custody.hpp"
#include "tests/support/setup_authorization_kit.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownError;

// The lifecycle client's process id as the listener would have observed it.
constexpr process::ProcessPin kClient{.pid = 300};

// The whole setup of this Mac as a lifecycle client drives it, against the development core: the
// person at the signer device opens the ceremony with the setup code and approves it with the
// authorization the signer device signs for the pending record. The running build's measurement is
// given, not measured.
class LifecycleEnrollment : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 8; ++i) owner->push(local_auth::ScriptedOwnerAnswer::approve);
        bootstrap.invitation["core_base_url"] = core.url() + "/";
        artifact = bootstrap.text();
    }

    RequesterEnrollmentOperations enrollmentOperations() {
        RequesterEnrollmentOperations operations = RequesterEnrollmentOperations::system();
        operations.preparePending = [this](const std::string& text, const process::ProcessPin& client, const Json& unwrap) {
            return preparePendingRequesterLifecycle(text, client, unwrap, sources());
        };
        operations.measureRuntime = [this] { return measured; };
        return operations;
    }
    RequesterPendingSetupSources sources() {
        return RequesterPendingSetupSources{
            [](const std::string& text, const process::ProcessPin& client) { return verifyThisMachineSetupArtifact(text, client); },
            [this] { return measured; }};
    }
    CorvaneRequesterLifecycle lifecycle() {
        RequesterLifecycleOperations operations = RequesterLifecycleOperations::system();
        operations.enroll = [this](const Json& request, const process::ProcessPin& client, const std::function<bool()>&) {
            return performRequesterEnrollment(request, client, enrollmentOperations());
        };
        return CorvaneRequesterLifecycle(kClient, operations);
    }

    // One step through the service, waiting for its one reply.
    static Json call(void (CorvaneRequesterLifecycle::*step)(const Json&, LifecycleReply) const,
                     const CorvaneRequesterLifecycle& service, const Json& request) {
        auto reply = std::make_shared<std::promise<Json>>();
        (service.*step)(request, [reply](const Json& answer) { reply->set_value(answer); });
        return reply->get_future().get();
    }

    Json prepareRequest() const {
        return Json{{"authorization_artifact", artifact},
                    {"base_url", core.url()},
                    {"setup_code", " abc-123 "},
                    {"hosted_tenant_id", "tenant_kit"}};
    }
    static Json enrollRequest(Json prepare, const Json& prepareReply) {
        Json unwrap = prepareReply;
        unwrap.erase("activated");
        prepare["secret_unwrap"] = unwrap;
        return prepare;
    }

    // The ceremony as the signer device approves it: the authorization for the pending record.
    testing::SetupAuthorizationKit approve(const Json& prepareReply) {
        Json unwrap = prepareReply;
        unwrap.erase("activated");
        Json pending = preparePendingRequesterLifecycle(artifact, kClient, unwrap, sources());
        testing::SetupAuthorizationKit kit(bootstrap.signerKey, pending, loadUseState().value());
        approved = kit.authorization();
        core.control("POST", "/_dev/enrollment/approval",
                     Json{{"requester_enrollment_authorization", approved},
                          {"machine_seed", {{"machine_seed_id", kit.seededMachineID()}}},
                          {"vault_name", "Family vault"}});
        return kit;
    }

    void openCeremony(const Json& answers, const std::string& outcome = "completed") {
        core.control("POST", "/_dev/enrollment",
                     Json{{"setup_code", "ABC-123"}, {"tenant_id", "tenant_kit"}, {"answers", answers},
                          {"outcome", outcome}});
    }

    testing::TemporaryHome home;
    local_auth::ScopedScriptedDeviceOwner owner;
    testing::DevelopmentCore core;
    testing::EnrollmentBootstrapKit bootstrap;
    std::string artifact;
    Json approved;
    RequesterMeasuredRuntime measured = testing::givenRunningBuildMeasurement();
};

TEST_F(LifecycleEnrollment, PrepareEnrollActivateFinalize) {
    CorvaneRequesterLifecycle service = lifecycle();
    Json prepareReply = call(&CorvaneRequesterLifecycle::prepare, service, prepareRequest());
    ASSERT_EQ(prepareReply["authorized"], true) << prepareReply;
    EXPECT_EQ(prepareReply["activated"], false);

    openCeremony(Json::array({"pending"}));
    testing::SetupAuthorizationKit kit = approve(prepareReply);
    Json enrolled = call(&CorvaneRequesterLifecycle::enroll, service, enrollRequest(prepareRequest(), prepareReply));
    ASSERT_EQ(enrolled["authorized"], true) << enrolled;
    EXPECT_EQ(enrolled, (Json{{"authorized", true},
                              {"status", "exact_use_activation_required"},
                              {"machine_seed", {{"machine_seed_id", kit.seededMachineID()}}},
                              {"requester_enrollment_authorization", approved},
                              {"vault_name", "Family vault"}}));

    // The core received the claim with the code trimmed and upper-cased, then one poll that the
    // approved ceremony answered "completed".
    Json entries = core.journal();
    ASSERT_EQ(entries.size(), 2u) << entries;
    EXPECT_EQ(entries[0]["path"], "/v1/bootstrap/requester-enrollments");
    EXPECT_EQ(entries[0]["body"]["setup_code"], "ABC-123");
    EXPECT_EQ(entries[0]["body"]["requester_runtime_receipt"], "cmVjZWlwdA==");
    EXPECT_EQ(entries[0]["headers"]["x-corvane-tenant-id"], "tenant_kit");
    EXPECT_EQ(entries[0]["verdict"], "claim_submitted");
    EXPECT_EQ(entries[1]["method"], "GET");
    EXPECT_EQ(entries[1]["query"]["timeout_ms"], "30000");
    EXPECT_EQ(entries[1]["verdict"], "ceremony_completed");

    Json followUp{{"requester_enrollment_authorization", enrolled["requester_enrollment_authorization"]},
                  {"seeded_machine_id", enrolled["machine_seed"]["machine_seed_id"]}};
    // Finalizing before activation: the custody is not active yet.
    EXPECT_EQ(call(&CorvaneRequesterLifecycle::finalizeEnrollment, service, followUp),
              (Json{{"authorized", false}, {"error", "exact-use custody was not activated"}}));
    Json activated = call(&CorvaneRequesterLifecycle::activate, service, followUp);
    EXPECT_EQ(activated["authorized"], true) << activated;
    EXPECT_EQ(activated["activated"], true);
    EXPECT_EQ(call(&CorvaneRequesterLifecycle::finalizeEnrollment, service, followUp),
              (Json{{"authorized", true}, {"status", "completed"}}));
    EXPECT_EQ(activeRequesterLifecycle()["seeded_machine_id"], kit.seededMachineID());
}

// Finalize promotes only the setup that was activated: the request's machine id must be the
// authorization's, and the active custody's machine id, unwrap key and its fingerprint must be the
// ones of this setup. Each comparison alone refuses.
TEST_F(LifecycleEnrollment, FinalizeNeedsTheMachineIdAndUnwrapKeyOfTheActivatedSetup) {
    CorvaneRequesterLifecycle service = lifecycle();
    Json prepareReply = call(&CorvaneRequesterLifecycle::prepare, service, prepareRequest());
    ASSERT_EQ(prepareReply["authorized"], true) << prepareReply;
    openCeremony(Json::array({"pending"}));
    testing::SetupAuthorizationKit kit = approve(prepareReply);
    Json enrolled = call(&CorvaneRequesterLifecycle::enroll, service, enrollRequest(prepareRequest(), prepareReply));
    ASSERT_EQ(enrolled["authorized"], true) << enrolled;
    const Json followUp{{"requester_enrollment_authorization", enrolled["requester_enrollment_authorization"]},
                        {"seeded_machine_id", kit.seededMachineID()}};
    ASSERT_EQ(call(&CorvaneRequesterLifecycle::activate, service, followUp)["activated"], true);
    const Json active = loadUseState().value();

    Json otherMachine = followUp;
    otherMachine["seeded_machine_id"] = kit.seededMachineID() + "0";
    EXPECT_EQ(call(&CorvaneRequesterLifecycle::finalizeEnrollment, service, otherMachine),
              (Json{{"authorized", false}, {"error", "requester setup finalization was rejected"}}));

    const std::string otherKey = standardBase64Encode(Bytes(32, 7));
    const struct {
        const char* key;
        Json value;
    } custodyChanges[] = {
        {"seeded_machine_id", kit.seededMachineID() + "0"},
        {"public_key", otherKey},
        {"key_fingerprint", sha256Hex(standardBase64Decode(otherKey).value())},
    };
    for (const auto& change : custodyChanges) {
        Json changed = active;
        changed[change.key] = change.value;
        saveUseState(changed);
        testing::LogCapture capture;
        EXPECT_EQ(call(&CorvaneRequesterLifecycle::finalizeEnrollment, service, followUp),
                  (Json{{"authorized", false}, {"error", "exact-use custody was not activated"}}))
            << change.key;
        EXPECT_TRUE(capture.contains("stage=machine_setup_not_authorized check=setup_finalize_custody_not_active"))
            << change.key;
    }
    saveUseState(active);
    EXPECT_EQ(call(&CorvaneRequesterLifecycle::finalizeEnrollment, service, followUp),
              (Json{{"authorized", true}, {"status", "completed"}}));
}

TEST_F(LifecycleEnrollment, AnEndedCeremonyGivesTheEnrollRefusal) {
    CorvaneRequesterLifecycle service = lifecycle();
    Json prepareReply = call(&CorvaneRequesterLifecycle::prepare, service, prepareRequest());
    ASSERT_EQ(prepareReply["authorized"], true) << prepareReply;
    // A setup code the core does not know: its status reaches the client as the cause, and the
    // setup stays for the right code.
    core.control("POST", "/_dev/enrollment", Json{{"setup_code", "OTHER"}, {"tenant_id", "tenant_kit"}});
    EXPECT_EQ(call(&CorvaneRequesterLifecycle::enroll, service, enrollRequest(prepareRequest(), prepareReply))["error"],
              "requester setup did not complete [CorvaneRequesterRuntime#403]");
    EXPECT_EQ(loadUseState().value()["state"], "pending");
    // An ended ceremony ends the setup: the first abandons it (its artifact burnt), the others are
    // refused before they reach the core.
    for (const char* outcome : {"denied", "expired", "failed"}) {
        openCeremony(Json::array(), outcome);
        testing::LogCapture capture;
        EXPECT_EQ(call(&CorvaneRequesterLifecycle::enroll, service, enrollRequest(prepareRequest(), prepareReply)),
                  (Json{{"authorized", false},
                        {"error", "requester setup did not complete [CorvaneRequesterLifecycle#1]"}}))
            << outcome;
        EXPECT_TRUE(capture.contains(
            "stage=machine_setup_not_authorized check=setup_enroll_CorvaneRequesterLifecycle#1"))
            << outcome;
        EXPECT_EQ(loadUseState(), std::nullopt) << outcome;
        EXPECT_EQ(loadRequesterLifecycleRecord()["state"], "vacant") << outcome;
    }
}

TEST_F(LifecycleEnrollment, RequestsOfTheWrongShapeAreRefused) {
    CorvaneRequesterLifecycle service = lifecycle();
    Json fifth = prepareRequest();
    fifth["requested_note"] = "x";
    Json refused = call(&CorvaneRequesterLifecycle::prepare, service, fifth);
    EXPECT_EQ(refused["authorized"], false);
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("exact-use setup was rejected [CorvaneExactUse#"))
        << refused;

    Json prepareReply = call(&CorvaneRequesterLifecycle::prepare, service, prepareRequest());
    ASSERT_EQ(prepareReply["authorized"], true) << prepareReply;
    Json enroll = enrollRequest(prepareRequest(), prepareReply);
    Json sixth = enroll;
    sixth["extra"] = true;
    Json missing = enroll;
    missing.erase("secret_unwrap");
    for (const Json& request : {sixth, missing}) {
        EXPECT_EQ(call(&CorvaneRequesterLifecycle::enroll, service, request)["error"],
                  "requester setup did not complete [CorvaneRequesterLifecycle#1]");
    }
    EXPECT_EQ(call(&CorvaneRequesterLifecycle::enroll, service, Json::array())["error"],
              "requester lifecycle is unavailable");
    EXPECT_TRUE(core.journal().empty());

    Json finalize{{"requester_enrollment_authorization", "text"}, {"seeded_machine_id", "m"}};
    EXPECT_EQ(call(&CorvaneRequesterLifecycle::finalizeEnrollment, service, finalize)["error"],
              "requester setup finalization was rejected");
}

TEST_F(LifecycleEnrollment, WithoutTheEnclaveEveryStepSaysSoWithoutALogLineButFinalize) {
    CorvaneRequesterLifecycle service = lifecycle();
    Json enroll = prepareRequest();
    enroll["secret_unwrap"] = Json::object();
    const Json followUp{{"requester_enrollment_authorization", Json::object()}, {"seeded_machine_id", "m"}};
    struct Case {
        void (CorvaneRequesterLifecycle::*step)(const Json&, LifecycleReply) const;
        Json request;
        const char* error;
    };
    const Case cases[] = {
        {&CorvaneRequesterLifecycle::prepare, prepareRequest(), "exact-use setup is unavailable"},
        {&CorvaneRequesterLifecycle::enroll, enroll, "requester lifecycle is unavailable"},
        {&CorvaneRequesterLifecycle::activate, followUp, "exact-use activation is unavailable"},
    };
    secure_enclave::setUnavailableForTesting(true);
    testing::LogCapture capture;
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.step, service, c.request), (Json{{"authorized", false}, {"error", c.error}})) << c.error;
    }
    EXPECT_EQ(capture.lines(), std::vector<std::string>{});
    EXPECT_EQ(call(&CorvaneRequesterLifecycle::finalizeEnrollment, service, followUp),
              (Json{{"authorized", false}, {"error", "requester setup finalization was rejected"}}));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "stage=machine_setup_not_authorized check=setup_finalize_request_rejected"}));
    secure_enclave::setUnavailableForTesting(false);
    EXPECT_TRUE(core.journal().empty());
}

// A setup cut off after its prepare holds custody until its invitation expires; another setup's
// prepare is told so, and until when.
TEST_F(LifecycleEnrollment, AnotherSetupStillPendingIsNamedWithItsExpiry) {
    CorvaneRequesterLifecycle service = lifecycle();
    ASSERT_EQ(call(&CorvaneRequesterLifecycle::prepare, service, prepareRequest())["authorized"], true);
    const std::string until = utcTimestampText(loadUseState().value()["expires_at_epoch_ms"].get<std::int64_t>());

    testing::EnrollmentBootstrapKit other;
    other.invitation["core_base_url"] = core.url() + "/";
    Json request = prepareRequest();
    request["authorization_artifact"] = other.text();
    testing::LogCapture capture;
    EXPECT_EQ(call(&CorvaneRequesterLifecycle::prepare, service, request),
              (Json{{"authorized", false},
                    {"error", "exact-use setup was rejected [CorvaneExactUse#44]: another setup is pending until " +
                                  until}}));
    EXPECT_TRUE(capture.contains("stage=machine_setup_not_authorized "
                                 "check=exact_use_prepare_CorvaneExactUse#44_pending_setup_until_" + until))
        << Json(capture.lines()).dump();
}

// The setup queue's steps on operations of the test's making: each notes what it does, and a
// prepare can be held until the test releases it.
class LifecycleSetupExecutor : public ::testing::Test {
protected:
    void note(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
    }

    testing::TemporaryHome home;
    std::mutex mutex;
    std::vector<std::string> events;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

// Two clients' steps never interleave: a step of one waits for the step of the other to end.
TEST_F(LifecycleSetupExecutor, StepsOfTwoClientsRunOneAtATime) {
    RequesterLifecycleOperations operations;
    operations.prepare = [&](const Json&, const process::ProcessPin& client) {
        note("prepare begins " + std::to_string(client.pid));
        released.wait();
        note("prepare ends " + std::to_string(client.pid));
        return Json{{"authorized", true}};
    };
    operations.enroll = [&](const Json&, const process::ProcessPin& client, const std::function<bool()>&) -> Json {
        note("enroll " + std::to_string(client.pid));
        throw CorvaneError("CorvaneRequesterRuntime", 409);
    };
    operations.activate = [](const Json&) { return Json{{"authorized", true}}; };
    CorvaneRequesterLifecycle first({.pid = 301}, operations);
    CorvaneRequesterLifecycle second({.pid = 302}, operations);
    std::promise<Json> prepared;
    std::promise<Json> enrolled;
    first.prepare(Json::object(), [&](const Json& reply) { prepared.set_value(reply); });
    second.enroll(Json::object(), [&](const Json& reply) { enrolled.set_value(reply); });
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return !events.empty();
    }));
    EXPECT_TRUE(testing::staysFalse([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return events.size() > 1;
    }));
    release.set_value();
    EXPECT_EQ(prepared.get_future().get(), (Json{{"authorized", true}}));
    EXPECT_EQ(enrolled.get_future().get(),
              (Json{{"authorized", false}, {"error", "requester setup did not complete [CorvaneRequesterRuntime#409]"}}));
    EXPECT_EQ(events, (std::vector<std::string>{"prepare begins 301", "prepare ends 301", "enroll 302"}));
}

// A client that left before its step's turn came: the step is dropped unrun, and the queue goes on.
TEST_F(LifecycleSetupExecutor, AStepOfAClientThatLeftIsDroppedBeforeItRuns) {
    RequesterLifecycleOperations operations;
    operations.prepare = [&](const Json&, const process::ProcessPin& client) {
        note("prepare " + std::to_string(client.pid));
        released.wait();
        return Json{{"authorized", true}};
    };
    operations.enroll = [&](const Json&, const process::ProcessPin& client, const std::function<bool()>&) {
        note("enroll " + std::to_string(client.pid));
        return Json{{"authorized", true}};
    };
    operations.activate = [&](const Json&) {
        note("activate");
        return Json{{"authorized", true}};
    };
    CorvaneRequesterLifecycle first({.pid = 301}, operations);
    CorvaneRequesterLifecycle departing({.pid = 302}, operations);
    std::promise<Json> prepared;
    std::promise<Json> activated;
    std::atomic<bool> gone{false};
    std::atomic<bool> departedAnswered{false};
    first.prepare(Json::object(), [&](const Json& reply) { prepared.set_value(reply); });
    departing.enroll(Json::object(), LifecycleReply([&](const Json&) { departedAnswered = true; },
                                                    [&] { return gone.load(); }));
    first.activate(Json::object(), [&](const Json& reply) { activated.set_value(reply); });
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return !events.empty();
    }));
    gone = true;
    release.set_value();
    EXPECT_EQ(prepared.get_future().get(), (Json{{"authorized", true}}));
    EXPECT_EQ(activated.get_future().get(), (Json{{"authorized", true}}));
    EXPECT_EQ(events, (std::vector<std::string>{"prepare 301", "activate"}));
    EXPECT_FALSE(departedAnswered);
}

TEST(SetupBaseURL, OnlyHTTPSOrLoopbackHTTPWithoutCredentials) {
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"https://core.corvane.test", true},
        {"HTTPS://core.corvane.test/api/", true},
        {"http://localhost:8443", true},
        {"http://127.0.0.1", true},
        {"http://[::1]:9000/", true},
        {"http://core.corvane.test", false},
        {"http://10.0.0.1", false},
        {"http://localhost.core.corvane.test", false},
        {"https://user@core.corvane.test", false},
        {"https://user:secret@core.corvane.test", false},
        {"ftp://core.corvane.test", false},
        {"core.corvane.test", false},
        {"https:// core", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrownError([&] { validatedRequesterSetupBaseURL(c.text); }),
                  c.accepted ? "" : "CorvaneRequesterLifecycle#1")
            << c.text;
    }
}

}  // namespace
}  // namespace corvane
