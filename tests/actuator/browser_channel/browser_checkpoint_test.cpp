/*
 * Plays out browser actions between three parties and checks what the agent, the worker and the
 * core are each told. An intent goes through submit() to the authority, which picks a form from
 * the contexts the worker has upserted, asks the core for a grant and hands the job to the
 * worker's parked call. The worker then opens the value and acknowledges the job, which produces
 * both the agent's answer and the result posted to the core. Order matters: hello comes before a
 * context, a context before an intent, and a parked call before any intent that is to be
 * delivered. The core's journal is the shared record from which the tests read what reached the
 * core.
 */
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "actuator/browser_channel/channel_registry.hpp"
#include "actuator/browser_channel/core_authority.hpp"
#include "actuator/core_channel/local_channel_registration.hpp"
#include "actuator/foundation/lifecycle_store_internal.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "tests/actuator/browser_channel/browser_service_fixture.hpp"
#include "tests/support/browser_action_kit.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/development_vault_custody.hpp"
#include "tests/support/exact_use_custody_kit.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/native_messaging_harness.hpp"

namespace corvane {
namespace {

constexpr const char* kPasswordPath = "/v1/vault/secret-actions/browser-password";
constexpr const char* kChannelID = "channel-1";
constexpr const char* kOrigin = "https://login.example.test";
// The space, the slash and the non-ASCII letter make the later equality check show that the value
// comes through sealing, opening and the JSON frames unchanged.
constexpr const char* kVaultValue = "vault välue / 7";

// Builds the reply the agent should get for a stage. Two stages, "delivered" and "completed",
// count as status "completed"; the rest give "failed". Without a reason the reason_code key is
// absent rather than null, which matters because whole replies are compared for equality.
Json stageReply(const std::string& stage, const std::optional<std::string>& reasonCode) {
    Json result{{"status", stage == "delivered" || stage == "completed" ? "completed" : "failed"},
                {"stage", stage},
                {"secret_returned", false}};
    if (reasonCode) result["reason_code"] = *reasonCode;
    return Json{{"authorized", true}, {"result", result}};
}

// An agent's browser actions end to end: a controller's core authority in this process with the
// real checkpoint, the browser worker a scripted client over the local service layer whose
// connection ends the channel as the listener ends it, and the development core granting actions
// for an item of its vault. The machine's exact-use custody holds the key the vault is wrapped to.
class BrowserCheckpoint : public testing::BrowserServiceTest {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        initializeRequesterProcessConstants();
        // Ties the channel's life to the worker's connection. The tests that close the worker's
        // input depend on this to see the channel disappear.
        shutDownWithConnection = true;

        testing::holdDevelopmentVaultCustody(core, custody, record, kSeededMachineId, kTenant);
        core.control("POST", "/_dev/vault/items",
                     Json{{"item_id", "item_site"}, {"value", kVaultValue}, {"item_revision", 4},
                          {"safe_metadata", {{"site", "login.example.test"}}}});

        // The listener must be up before the worker is started, since the worker connects to its
        // socket path.
        serve();
        worker.emplace(workerPath, std::vector<std::string>{socketPath});
        // The hello gives the connection its channel id, and a context sent before it would be
        // refused. A failed assertion here ends SetUp, and the test body is then not run.
        ASSERT_EQ(workerCall("browserHello:withReply:", Json{{"type", "hello"}, {"browser_channel_id", kChannelID}})["type"],
                  "hello_ack");
        ASSERT_EQ(workerCall("upsertBrowserContext:withReply:", testing::contextUpsertFor(testing::sampleDestination()))["type"],
                  "context_ack");
        // Holding the shared pointer keeps the channel object usable for queries such as
        // workerIsParked(). The call to at(0) throws if the hello did not produce a channel.
        channel = actuators().at(0);

        // Approves exactly one pair, profile-1 with actor-1, which is the pair intent() puts in
        // its requests. Changing one side without the other would have the profile lookup fail.
        services.approvedProfile = [](const PeerIdentity&, const std::string& profile, const std::string& actor) {
            return profile == "profile-1" && actor == "actor-1" ? std::optional<Json>(Json{{"profile_id", profile}})
                                                                 : std::nullopt;
        };
        // Takes the process's own grant registration instead of a stub, so a grant made through
        // this authority is registered as it is outside the tests.
        services.registerPendingGrant = requesterProcessCoreChannelServices().registerPendingGrant;
        // Built last because the services are passed in here and must be filled in first.
        authority.emplace(configPath, PeerIdentity{.transport = "authenticated_xpc", .pid = 4242}, services,
                          requesterBrowserCheckpoint);
    }
    void TearDown() override {
        // The worker goes first, which closes its side of the connection; the actuators that are
        // still listed are then shut down explicitly.
        worker.reset();
        for (const auto& actuator : actuators()) actuator->shutdown();
    }

    Json workerCall(const std::string& selector, const Json& argument) {
        workerSends(selector, argument);
        return workerReply();
    }
    void workerSends(const std::string& selector, const Json& argument) {
        worker->send(Json{{"selector", selector}, {"argument", argument}});
    }
    // Takes the next frame, whichever call it answers. While a call is parked its answer is still
    // outstanding, so the next read after a submission is expected to be the delivery. A missing
    // frame is recorded as a failure and yields a null value, since a fatal assertion cannot be
    // used in a function that returns one.
    Json workerReply() {
        std::optional<Json> reply = worker->nextFrame();
        EXPECT_TRUE(reply.has_value()) << "the worker's call was answered";
        return reply.value_or(Json());
    }
    // The worker parks its call; returns once the channel holds it.
    void workerParks() {
        workerSends("parkBrowserAction:withReply:", Json{{"browser_channel_id", kChannelID}});
        // Sending the frame does not mean the channel has handled it. Without this wait an intent
        // could arrive first and be answered with browser_reconnecting. A failed assertion leaves
        // this helper but not the test that called it.
        ASSERT_TRUE(testing::eventually([&] { return channel->workerIsParked(); }));
    }

    static Json intent(const Json& payload, const std::string& path = kPasswordPath) {
        return Json{{"method", "POST"},         {"path", path},
                    {"query", Json::object()},  {"payload", payload},
                    {"client_profile_id", "profile-1"}, {"local_channel_actor_id", "actor-1"}};
    }
    static Json loginAt(const Json& hint) { return Json{{"action", "login"}, {"browser_context", hint}}; }

    // The agent's intent answered on a thread of its own, as the controller's connection runs it.
    std::future<Json> submit(const Json& agentIntent) {
        // The async policy forces a real thread; a deferred task would not start until get(), and
        // a test waiting for the delivery before that would hang. The intent is copied because
        // callers pass temporaries. The answer is read as soon as submitMCPRequest returns, so the
        // reply callback has to run before then.
        return std::async(std::launch::async, [this, agentIntent] {
            Json answer;
            authority->submitMCPRequest(agentIntent, [&](const Json& reply) { answer = reply; });
            return answer;
        });
    }
    // Blocks the test thread until the answer is there, so it suits outcomes that need no further
    // step from the worker. A delivered action would wait for an acknowledgement that this same
    // thread has to send.
    Json submitNow(const Json& agentIntent) { return submit(agentIntent).get(); }

    std::vector<Json> receivedMatching(const std::string& prefix) {
        std::vector<Json> entries;
        for (const Json& entry : core.journal()) {
            // Entries whose path is not text are skipped, as reading them as a string would throw.
            // Matches keep the journal's order, which lets tests index results by when they were
            // posted.
            if (entry["path"].is_string() && entry["path"].get<std::string>().starts_with(prefix)) {
                entries.push_back(entry);
            }
        }
        return entries;
    }
    std::vector<Json> results() { return receivedMatching("/v1/machine-seed/browser-actions/"); }

    testing::ExactUseCustodyKit custody;
    RequesterCoreChannelServices services;
    std::optional<testing::NativeMessagingHarness> worker;
    std::shared_ptr<CorvaneBrowserActuator> channel;
    // Members are destroyed in reverse order, so the authority goes before the channel and the
    // services it was built with.
    std::optional<RequesterCoreAuthority> authority;
};

TEST_F(BrowserCheckpoint, ALoginIsGrantedDeliveredOpenedAcknowledgedAndObserved) {
    workerParks();
    Json payload = loginAt(Json{{"top_level_origin", kOrigin}});
    payload["destination_context"] = Json{{"tab_id", 99}};  // the agent cannot choose the form
    std::future<Json> answer = submit(intent(payload));

    // The core received the request with the form the checkpoint resolved.
    const Json delivered = workerReply();
    // Read after the delivery has arrived, which proves that the core has already been asked.
    // Reading the journal straight after submit() would race with the submitting thread.
    const std::vector<Json> asked = received(kPasswordPath);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["verdict"], "secret_action_recorded");
    EXPECT_EQ(asked[0]["proof"], "verified");
    const Json destination = testing::sampleDestination();
    EXPECT_EQ(asked[0]["body"]["destination_context"], destination);
    // The comparison above would still pass if the sample itself lost a field; the count pins the
    // destination at ten.
    EXPECT_EQ(asked[0]["body"]["destination_context"].size(), 10u);

    // The parked call got the job and the channel's contexts.
    ASSERT_EQ(delivered["authorized"], true) << delivered.dump();
    const Json& job = delivered["delivery_job"];
    const std::string jobID = job["job_id"];
    EXPECT_EQ(delivered["browser_contexts"], Json::array({channel->browserContextsSnapshot().at(0)}));
    EXPECT_EQ(job["payload"]["destination_context"], destination);
    // The proof names the same job as the delivery, so it cannot be paired with another one.
    EXPECT_EQ(job["payload"]["exact_use_proof"]["job_id"], jobID);
    ASSERT_TRUE(job["open_request"].is_object());

    // The worker opens the value for the form it observed, once.
    Json open = job["open_request"];
    // The open request arrives incomplete: the worker adds the payload it was given and the
    // context it observed, and the two are checked against each other when the value is opened.
    open["execution_payload"] = job["payload"];
    open["observed_browser_context"] = delivered["browser_contexts"][0];
    const Json opened = workerCall("openPackage:withReply:", open);
    EXPECT_EQ(opened["authorized"], true) << opened.dump();
    EXPECT_EQ(opened["secretValue"], kVaultValue);
    // The very same request is refused the second time. Nothing in it has changed, so the refusal
    // comes from the grant having been spent.
    EXPECT_EQ(workerCall("openPackage:withReply:", open),
              (Json{{"authorized", false}, {"error", "exact package use was rejected"}}));

    // The "delivered" stage says the form was filled but leaves password_cleared null. The
    // observation sent next supplies that value.
    EXPECT_EQ(workerCall("acknowledgeBrowserAction:withReply:",
                         Json{{"job_id", jobID}, {"stage", "delivered"}, {"browser_action", "login"},
                              {"runner_status", {{"status", "filled"}}}, {"password_cleared", nullptr},
                              {"bot_check", nullptr}, {"login_rejected", nullptr}}),
              (Json{{"authorized", true}, {"type", "result_ack"}}));
    EXPECT_EQ(workerCall("observeBrowserAction:withReply:", Json{{"job_id", jobID}, {"password_cleared", true}}),
              (Json{{"authorized", true}, {"type", "observation_ack"}}));

    // The answer contains password_cleared true, which was in the observation and not in the
    // acknowledgement. So the agent's wait goes on past a "delivered" acknowledgement until the
    // observation is in.
    EXPECT_EQ(answer.get(), Json::parse(R"({"authorized":true,"result":{"password_cleared":true,)"
                                        R"("secret_returned":false,"stage":"delivered","status":"completed"}})"));
    const std::vector<Json> posted = results();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["path"], "/v1/machine-seed/browser-actions/" + jobID + "/result");
    EXPECT_EQ(posted[0]["verdict"], "browser_result_recorded") << "the core granted this very action";
    // The core's copy still has password_cleared null: the result is posted from the
    // acknowledgement, and the later observation adds no second post.
    EXPECT_EQ(posted[0]["body"], (Json{{"stage", "delivered"}, {"reason_code", nullptr}, {"browser_action", "login"},
                                       {"runner_status", {{"status", "filled"}}}, {"password_cleared", nullptr},
                                       {"bot_check", nullptr}, {"login_rejected", nullptr}}));

    // A job this channel never delivered is not its to report.
    EXPECT_EQ(workerCall("acknowledgeBrowserAction:withReply:",
                         Json{{"job_id", "job_elsewhere"}, {"stage", "completed"}, {"browser_action", "login"},
                              {"runner_status", nullptr}, {"password_cleared", nullptr}, {"bot_check", nullptr},
                              {"login_rejected", nullptr}})["authorized"],
              false);
    EXPECT_EQ(results().size(), 1u);
}

// The grant request's checks read the lifecycle record once, the delivery's (the browser measured
// again, the grant bound to it) once more after the core answered, and the worker's open, which
// spends the grant and measures the browser again, once for all its checks.
TEST_F(BrowserCheckpoint, TheGrantRequestTheDeliveryAndTheOpenEachReadTheRecordOnce) {
    // Atomic because the hook also runs on the thread that submit() starts, while this thread
    // reads the count.
    std::atomic<int> readings{0};
    // Installed after SetUp, so readings made while the channel was being set up are not counted.
    setLifecycleVerificationHookForTesting([&] { ++readings; });
    workerParks();
    std::future<Json> answer = submit(intent(loginAt(Json{{"top_level_origin", kOrigin}})));
    const Json delivered = workerReply();
    ASSERT_EQ(delivered["authorized"], true) << delivered.dump();
    // One reading for the grant request and one for the delivery make 2. The exchange also resets
    // the counter, so the next check sees the open's readings alone.
    EXPECT_EQ(readings.exchange(0), 2);

    const Json& job = delivered["delivery_job"];
    Json open = job["open_request"];
    open["execution_payload"] = job["payload"];
    open["observed_browser_context"] = delivered["browser_contexts"][0];
    EXPECT_EQ(workerCall("openPackage:withReply:", open)["authorized"], true);
    EXPECT_EQ(readings.exchange(0), 1);
    // The hook refers to a local counter, so it is removed before that counter goes out of scope.
    setLifecycleVerificationHookForTesting(nullptr);

    EXPECT_EQ(workerCall("acknowledgeBrowserAction:withReply:",
                         Json{{"job_id", job["job_id"]}, {"stage", "completed"}, {"browser_action", "login"},
                              {"runner_status", nullptr}, {"password_cleared", nullptr}, {"bot_check", nullptr},
                              {"login_rejected", nullptr}})["authorized"],
              true);
    // No observation is sent here, yet the answer arrives: unlike "delivered", the stage
    // "completed" ends the wait by itself.
    EXPECT_EQ(answer.get()["result"]["stage"], "completed");
}

TEST_F(BrowserCheckpoint, ActionsThatFindNoSingleFormNeverReachTheCore) {
    // Another top-level form of the same site in a second tab.
    Json second = testing::sampleDestination();
    // The tab and the form session differ from the first context, so this one is stored beside it
    // instead of replacing it. The origin stays the same, so a hint with just the origin now
    // matches two forms.
    second["tab_id"] = 42;
    second["form_session_id"] = "form-8";
    ASSERT_EQ(workerCall("upsertBrowserContext:withReply:", testing::contextUpsertFor(second))["type"], "context_ack");
    EXPECT_EQ(submitNow(intent(loginAt(Json{{"top_level_origin", kOrigin}}))),
              stageReply("destination_ambiguous", "browser_fill_multiple_matching_tabs"));
    EXPECT_EQ(submitNow(intent(loginAt(Json{{"top_level_origin", "https://other.example.test"}}))),
              stageReply("page_changed", "browser_fill_page_changed"))
        << "an untargeted hint that misses says nothing of the caller's page";
    // Adding a tab id to the same missed origin changes the reason from the general page_changed
    // text to an address mismatch, while the stage stays the same.
    EXPECT_EQ(submitNow(intent(loginAt(Json{{"top_level_origin", "https://other.example.test"}, {"tab_id", 41}}))),
              stageReply("page_changed", "browser_fill_page_address_mismatch"));
    EXPECT_TRUE(received(kPasswordPath).empty());

    // The worker goes: its channel with it.
    worker->closeInput();
    // The channel is removed some time after the input closes. Without waiting for an empty
    // registry, the next intent could still find the old channel and its contexts.
    ASSERT_TRUE(testing::eventually([] { return RequesterBrowserChannelRegistry::shared().live().empty(); }));
    EXPECT_EQ(submitNow(intent(loginAt(Json{{"top_level_origin", kOrigin}}))),
              stageReply("browser_unavailable", "browser_fill_no_browser"));
    EXPECT_TRUE(received(kPasswordPath).empty());
}

TEST_F(BrowserCheckpoint, AChannelThatCannotTakeTheGrantTellsTheAgentAndTheCoreAtOnce) {
    // Nothing parked.
    EXPECT_EQ(submitNow(intent(loginAt(Json{{"top_level_origin", kOrigin}}))),
              stageReply("browser_reconnecting", "browser_fill_reconnecting"));
    std::vector<Json> posted = results();
    ASSERT_EQ(posted.size(), 1u);
    // The grant had already been given when the channel turned out to have no parked call. The
    // core is therefore told of the outcome, and it accepts the report as belonging to an action
    // it granted.
    EXPECT_EQ(posted[0]["verdict"], "browser_result_recorded");
    EXPECT_EQ(posted[0]["body"], (Json{{"stage", "browser_reconnecting"}, {"reason_code", "browser_fill_reconnecting"},
                                       {"browser_action", "login"}, {"runner_status", nullptr},
                                       {"password_cleared", nullptr}, {"bot_check", nullptr},
                                       {"login_rejected", nullptr}}));

    // Busy: one action is in flight.
    workerParks();
    std::future<Json> first = submit(intent(loginAt(Json{{"top_level_origin", kOrigin}})));
    // Reading the delivery first makes sure that this action occupies the channel before the
    // second one is submitted. It stays in flight until it is acknowledged at the end of the test.
    const std::string jobID = workerReply()["delivery_job"]["job_id"];
    EXPECT_EQ(submitNow(intent(loginAt(Json{{"top_level_origin", kOrigin}}))),
              stageReply("browser_busy", "browser_fill_already_in_progress"));
    posted = results();
    // One result from the reconnecting case and one from the busy case. The first action has
    // posted nothing yet, as it has not been acknowledged.
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[1]["body"]["stage"], "browser_busy");

    // A job this channel does not hold is not reported under its name.
    const Json acknowledgement{{"job_id", "job_elsewhere"}, {"stage", "completed"}, {"browser_action", "login"},
                               {"runner_status", nullptr}, {"password_cleared", nullptr}, {"bot_check", true},
                               {"login_rejected", nullptr}};
    EXPECT_EQ(workerCall("acknowledgeBrowserAction:withReply:", acknowledgement)["reason_code"],
              "browser_action_not_delivered");
    EXPECT_EQ(results().size(), 2u);

    Json mine = acknowledgement;
    // The padding shows that a job id is trimmed before it is matched with the one in flight. The
    // refused acknowledgement just before did not disturb that action.
    mine["job_id"] = " " + jobID + "\n";
    EXPECT_EQ(workerCall("acknowledgeBrowserAction:withReply:", mine)["type"], "result_ack");
    const Json done = first.get();
    EXPECT_EQ(done["result"]["stage"], "completed");
    // The flag was set in the worker's acknowledgement and is passed on to the agent in the
    // result.
    EXPECT_EQ(done["result"]["bot_check"], true);
}

TEST_F(BrowserCheckpoint, TheWaitEndsAtItsDeadlineOrAtOnceWhenTheWorkerGoes) {
    workerParks();
    std::future<Json> silent = submit(intent(loginAt(Json{{"top_level_origin", kOrigin}})));
    ASSERT_TRUE(workerReply()["delivery_job"].is_object());
    // Time moves until the wait, once begun, has passed its deadline.
    ASSERT_TRUE(testing::eventually([&] {
        // Each round moves the clock by the whole wait. If the first jump comes before the waiting
        // thread has worked out its deadline, a later jump still passes it. The real 100 ms give
        // that thread time to notice.
        clock->advanceMilliseconds(kBrowserActionOutcomeWaitMillis);
        return silent.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
    }));
    EXPECT_EQ(silent.get(), stageReply("deadline_exceeded", "browser_fill_timed_out"));
    // The core's clock keeps up with the machine's.
    core.setClock(clock.nowMilliseconds());

    // The first delivery used up the earlier parked call, so a new one is needed. That this action
    // is delivered also shows that the timed-out one no longer keeps the channel busy.
    workerParks();
    std::future<Json> dropped = submit(intent(loginAt(Json{{"top_level_origin", kOrigin}})));
    ASSERT_TRUE(workerReply()["delivery_job"].is_object());
    worker->closeInput();
    // The clock is not moved in this half, so the answer comes from the closed connection and not
    // from the deadline.
    EXPECT_EQ(dropped.get(), stageReply("browser_unavailable", "browser_fill_no_browser"));
}

TEST_F(BrowserCheckpoint, WhatTheCoreAnswersDecidesWhetherAnythingIsDelivered) {
    // Builds a 200 reply with the request id both at the top and inside the grant's payload, so a
    // case can vary the id or the expiry alone.
    const auto granted = [](const std::string& requestID, std::int64_t expires) {
        return Json{{"status", 200},
                    {"body", {{"request_id", requestID},
                              {"browser_action_grant",
                               {{"payload", {{"request_id", requestID}}}, {"expires_at_epoch_ms", expires}}}}}};
    };
    struct Case {
        const char* name;
        Json answer;  // the status and body the core gives
        Json reply;
    };
    // The first grant has 60000 ms left, so its id is what gets it refused. The second has a plain
    // id but expires at the current time, so an expiry equal to now is already too late. The last
    // two have no grant: a 200 body is passed on as the result, and a 403 keeps the core's error
    // text.
    const std::vector<Case> cases{
        {"a request id with a full stop", granted("a.b", clock.nowMilliseconds() + 60000),
         stageReply("page_refused", "browser_fill_not_started")},
        {"a grant that expires now", granted("r1", clock.nowMilliseconds()),
         stageReply("page_refused", "browser_fill_not_started")},
        {"no grant", Json{{"status", 200}, {"body", {{"request_id", "r2"}, {"status", "pending"}}}},
         Json{{"authorized", true}, {"result", {{"request_id", "r2"}, {"status", "pending"}}}}},
        {"a refusal the core explains", Json{{"status", 403}, {"body", {{"error", "vault is locked"}}}},
         Json{{"authorized", false}, {"error", "vault is locked"}}},
    };
    // Parking once is enough for the whole loop, because no case uses up the parked call.
    workerParks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json script = c.answer;
        script["path"] = kPasswordPath;
        core.script(script);
        EXPECT_EQ(submitNow(intent(loginAt(Json{{"top_level_origin", kOrigin}}))), c.reply);
        EXPECT_TRUE(channel->workerIsParked()) << "nothing was delivered";
    }
    // Nothing is posted for the unusable grants either, unlike a usable grant that the channel
    // could not take.
    EXPECT_TRUE(results().empty());
}

TEST_F(BrowserCheckpoint, TheExactUseRelaysAnswerWithTheirFixedTexts) {
    const auto refused = [](const char* error) { return Json{{"authorized", false}, {"error", error}}; };
    // Before a hello, on a connection of its own.
    const std::vector<Json> early = callAsWorker({{"authorizeBrowserAction:withReply:", Json::object()},
                                                  {"openPackage:withReply:", Json::object()},
                                                  {"protectWriteback:withReply:", Json::object()}});
    ASSERT_EQ(early.size(), 3u);
    EXPECT_EQ(early[0], refused("exact browser action is unavailable"));
    EXPECT_EQ(early[1], refused("exact package use is unavailable"));
    EXPECT_EQ(early[2], refused("exact writeback protection is unavailable"));

    testing::LogCapture log;
    // The observed context is missing, so the request fails on its shape. It gets the same
    // "unavailable" text as before a hello and leaves no log line.
    EXPECT_EQ(workerCall("openPackage:withReply:", Json{{"execution_payload", "x"}}), refused("exact package use is unavailable"));
    EXPECT_TRUE(log.lines().empty());
    // Here the expected fields are present but no such job was granted, so the text changes from
    // "unavailable" to "rejected".
    EXPECT_EQ(workerCall("authorizeBrowserAction:withReply:",
                         Json{{"job_id", "j"}, {"payload", Json::object()}, {"observed_browser_context", Json::object()}}),
              refused("exact browser action was rejected"));
    EXPECT_EQ(workerCall("protectWriteback:withReply:", Json{{"plaintext", "x"}}),
              refused("exact writeback protection was rejected"));
    Json observed = testing::sampleContextFor(testing::sampleDestination());
    // One field of the observed context is made to differ from the destination in the payload. The
    // worker still gets the fixed text, while the log names the field that differs.
    observed["tab_id"] = 7;
    // Drops lines left by the calls above, so that the first line belongs to the open that
    // follows.
    log.clear();
    EXPECT_EQ(workerCall("openPackage:withReply:",
                         Json{{"execution_payload", {{"destination_context", testing::sampleDestination()}}},
                              {"observed_browser_context", observed}}),
              refused("exact package use was rejected"));
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().front(), "stage=secret_use_not_authorized check=open_destination_binding_differs_tab_id");
}

}  // namespace
}  // namespace corvane
