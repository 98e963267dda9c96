/*
 * Follows one browser action at a time through a channel that has said hello. The worker's park is
 * held open in a slot, a delivery answers it with the job, and a waiter then blocks until the
 * action is resolved, its deadline passes or the connection ends. The slot and the action in
 * flight are state that these calls share, so a park or delivery that comes too early or too late
 * gets an empty job or a refusal stage. Time moves by the injected clock, so a waiter has to be
 * waiting before a case advances it.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "actuator/browser_channel/channel_registry.hpp"
#include "tests/actuator/browser_channel/browser_action_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

// An authorized answer without a job, which frees the worker to park again. A refusal, as below,
// means that the park itself was not accepted.
const Json kEmptyJob{{"authorized", true}, {"delivery_job", nullptr}};
const Json kParkRefusal{{"authorized", false},
                    {"error", "browser action was not authorized"},
                    {"reason_code", "browser_action_not_delivered"}};

std::string logged(const std::string& check) { return "stage=browser_action_not_delivered check=" + check; }

// The outcome wait of one delivery, run on a thread of its own as the checkpoint runs it.
class Waiter {
public:
    // The thread starts here and keeps a reference to the actuator but its own copy of the
    // delivery, so the actuator has to outlive the Waiter.
    Waiter(CorvaneBrowserActuator& actuator, RequesterBrowserDelivery delivery)
        : thread_([this, &actuator, delivery] {
              outcome_ = actuator.awaitBrowserActionOutcome(delivery);
              done_ = true;
          }) {}
    // Destroying a joinable thread would end the process, so a test that leaves early on a failed
    // ASSERT still joins. The join lasts until the wait itself ends.
    ~Waiter() {
        if (thread_.joinable()) thread_.join();
    }
    bool done() const { return done_; }
    // Blocks until the wait has ended, and the join makes the outcome safe to read without a lock.
    // Call it once: a second join on the same thread throws.
    RequesterBrowserActionOutcome outcome() {
        thread_.join();
        return outcome_;
    }

private:
    RequesterBrowserActionOutcome outcome_;
    std::atomic<bool> done_{false};
    // Declared last because members are initialized in order of declaration, and the thread writes
    // to the two above as soon as it runs.
    std::thread thread_;
};

using BrowserParkedActions = testing::BrowserChannelAfterHello;

TEST_F(BrowserParkedActions, AParkNeedsTheHelloOfItsChannelAndWaitsAloneInItsSlot) {
    testing::LogCapture log;
    auto fresh = localActuator();
    EXPECT_EQ(answerOf(*fresh, &CorvaneBrowserActuator::parkBrowserAction, Json{{"browser_channel_id", kChannelID}}),
              kParkRefusal)
        << "before the hello";
    // Three ways to be refused after a good hello: a key too many, the id of another channel, and
    // an id that is not text. None of them takes the slot, since the next park is held.
    EXPECT_EQ(answerOf(&CorvaneBrowserActuator::parkBrowserAction,
                       Json{{"browser_channel_id", kChannelID}, {"force", true}}),
              kParkRefusal);
    EXPECT_EQ(answerOf(&CorvaneBrowserActuator::parkBrowserAction, Json{{"browser_channel_id", "channel-2"}}), kParkRefusal);
    EXPECT_EQ(answerOf(&CorvaneBrowserActuator::parkBrowserAction, Json{{"browser_channel_id", 1}}), kParkRefusal);
    EXPECT_TRUE(log.contains(logged("park_requires_hello")));

    testing::HeldReply first = park();
    EXPECT_FALSE(first.answer().has_value());
    // Further parks while one waits get the empty job at once; the first keeps its place.
    log.clear();
    EXPECT_EQ(park().answer(), kEmptyJob);
    EXPECT_EQ(park().answer(), kEmptyJob);
    EXPECT_EQ(park().answer(), kEmptyJob);
    EXPECT_EQ(log.lines(), std::vector<std::string>{logged("park_slot_already_occupied") + " count=1"})
        << "one line per window";
    // Ends the log window. The first refused park was logged with count=1 and the next two were
    // kept back, so this fourth one reports count=3: those two and itself.
    clock->advanceMilliseconds(5000);
    EXPECT_EQ(park().answer(), kEmptyJob);
    EXPECT_TRUE(log.contains(logged("park_slot_already_occupied") + " count=3"));

    const RequesterBrowserDelivery delivery =
        actuator->deliverBrowserAction("job_1", grantPayload("job_1"), clock.nowMilliseconds() + 60000);
    EXPECT_FALSE(delivery.refusedStage.has_value());
    // The call held since before the refused parks is the one that gets the job, which shows that
    // they did not push it out.
    ASSERT_TRUE(first.answer().has_value());
    EXPECT_EQ((*first.answer())["delivery_job"]["job_id"], "job_1");
}

TEST_F(BrowserParkedActions, ADeliveryAnswersTheParkedCallWithTheJobAndTheContexts) {
    testing::LogCapture log;
    // With no call parked there is nothing to answer, and the stage is browser_reconnecting. Once
    // a job is in flight, further down, the same call gives browser_busy instead.
    EXPECT_EQ(actuator->deliverBrowserAction("job_1", grantPayload("job_1"), clock.nowMilliseconds() + 60000).refusedStage,
              "browser_reconnecting");
    EXPECT_TRUE(log.contains(logged("no_parked_slot")));

    testing::HeldReply parked;
    const RequesterBrowserDelivery delivery = deliverFresh("job_1", &parked);
    ASSERT_FALSE(delivery.refusedStage.has_value());
    EXPECT_EQ(delivery.actionID, "job_1");
    const Json answer = parked.answer().value();
    EXPECT_EQ(answer["authorized"], true);
    const Json& job = answer["delivery_job"];
    EXPECT_EQ(job["job_id"], "job_1");
    EXPECT_EQ(job["expires_at_epoch_ms"], clock.nowMilliseconds() + 60000);
    EXPECT_EQ(job["payload"]["exact_use_proof"]["job_id"], "job_1");
    EXPECT_EQ(job["payload"]["exact_use_proof"]["browser_admission"], admission.exactUseBinding())
        << "the grant is bound to this browser";
    EXPECT_FALSE(job.contains("open_request")) << "a generation opens no value";
    EXPECT_EQ(answer["browser_contexts"], Json::array({actuator->browserContextsSnapshot().at(0)}));

    // While it is in flight the slot is taken: no park, no second delivery.
    log.clear();
    EXPECT_EQ(park().answer(), kEmptyJob);
    EXPECT_EQ(actuator->deliverBrowserAction("job_2", grantPayload("job_2"), clock.nowMilliseconds() + 60000).refusedStage,
              "browser_busy");
    EXPECT_TRUE(log.contains(logged("channel_action_in_flight")));
}

TEST_F(BrowserParkedActions, ABrowserThatChangedGetsNoGrantAndItsWorkerParksAgain) {
    RequesterBrowserExtensionAdmission otherProcess = admission;
    otherProcess.browserPID += 1;
    // Two changes are tried: another browser process, and no verified browser at all. In both the
    // parked call is answered with the empty job and not left hanging, so the worker can come
    // back.
    for (const std::optional<RequesterBrowserExtensionAdmission>& now :
         {std::optional<RequesterBrowserExtensionAdmission>(otherProcess), std::optional<RequesterBrowserExtensionAdmission>()}) {
        testing::LogCapture log;
        gate.set(now);
        testing::HeldReply parked;
        EXPECT_EQ(deliverFresh("job_1", &parked).refusedStage, "browser_unavailable");
        EXPECT_EQ(parked.answer(), kEmptyJob);
        EXPECT_TRUE(log.contains("stage=browser_not_admitted check=admission_remeasure_failed"));
    }
    // With the first admission restored the next delivery goes through, so the two failed ones
    // left neither a claim on the slot nor an action in flight.
    gate.set(admission);
    EXPECT_FALSE(deliverFresh("job_2").refusedStage.has_value()) << "the slot was left free";
}

TEST_F(BrowserParkedActions, AJobThatNeverReachesTheWorkerIsNotInFlight) {
    // The parked call's connection went, or the reply was above the frame cap: the job never
    // left the actuator.
    testing::LogCapture log;
    // The reply to this park cannot be sent, so the delivery has to take back what it prepared: no
    // latch to wait on, no cached claim for job_1, and an acknowledgement of it is refused.
    park(true);
    const RequesterBrowserDelivery delivery =
        actuator->deliverBrowserAction("job_1", grantPayload("job_1"), clock.nowMilliseconds() + 60000);
    EXPECT_EQ(delivery.refusedStage, "browser_unavailable");
    EXPECT_FALSE(delivery.latch);
    EXPECT_TRUE(log.contains(logged("delivery_reply_not_sent")));
    EXPECT_FALSE(actuator->claimCache().get("job_1").has_value());
    EXPECT_EQ(answerOf(&CorvaneBrowserActuator::acknowledgeBrowserAction,
                       Json{{"job_id", "job_1"}, {"stage", "completed"}, {"browser_action", "generate_password"},
                            {"runner_status", nullptr}, {"password_cleared", nullptr}, {"bot_check", nullptr},
                            {"login_rejected", nullptr}}),
              kParkRefusal)
        << "the worker never had it";

    // The slot is free: the worker parks again and takes the next job.
    EXPECT_FALSE(deliverFresh("job_2").refusedStage.has_value());
}

TEST_F(BrowserParkedActions, AWaitWithoutOutcomeEndsAtItsDeadlineOnTheInjectedClock) {
    testing::LogCapture log;
    // Counted before the delivery because other waiters may already be on the clock. The clock may
    // move only after the count has risen; otherwise the thread could start its wait after the
    // jump and reckon a later deadline.
    const int waitingBefore = clock->waiterCount();
    Waiter waiter(*actuator, deliverFresh("job_1"));
    ASSERT_TRUE(testing::eventually([&] { return clock->waiterCount() > waitingBefore; }));
    // One millisecond short of the limit the waiter must still block, and the last millisecond
    // must release it, so the deadline counts as reached at exactly the limit.
    clock->advanceMilliseconds(kBrowserActionOutcomeWaitMillis - 1);
    EXPECT_TRUE(testing::staysFalse([&] { return waiter.done(); }));
    clock->advanceMilliseconds(1);
    const RequesterBrowserActionOutcome outcome = waiter.outcome();
    EXPECT_EQ(outcome.stage, "deadline_exceeded");
    EXPECT_TRUE(outcome.page.isEmpty());
    EXPECT_TRUE(log.contains(logged("xpc_reply_timeout")));

    // The action is no longer in flight: a late resolution changes nothing, the slot is free.
    actuator->resolveBrowserAction("job_1", "completed", {});
    EXPECT_FALSE(deliverFresh("job_2").refusedStage.has_value());
}

TEST_F(BrowserParkedActions, ABareDeliveredIsHeldForTheFirstObservationOrTheHoldTime) {
    const auto observe = [&](const Json& request) {
        return answerOf(&CorvaneBrowserActuator::observeBrowserAction, request);
    };
    testing::LogCapture log;
    // No such job has been delivered yet. The observation is acknowledged all the same, so the log
    // line is the one sign that it was not used.
    EXPECT_EQ(observe(Json{{"job_id", "job_1"}, {"password_cleared", true}}),
              (Json{{"authorized", true}, {"type", "observation_ack"}}));
    EXPECT_TRUE(log.contains(logged("observation_after_answer"))) << "before the action was resolved";

    {
        Waiter waiter(*actuator, deliverFresh("job_1"));
        // "delivered" without a page fact does not wake the waiter; it is held back so that an
        // observation can still add to it.
        actuator->resolveBrowserAction("job_1", "delivered", {});
        EXPECT_TRUE(testing::staysFalse([&] { return waiter.done(); }));
        // The padded id is trimmed to job_1. A false fact is kept as false, which differs from an
        // absent one, while the text "no" is dropped without spoiling the other two.
        EXPECT_EQ(observe(Json{{"job_id", " job_1 "}, {"password_cleared", true}, {"same_document", false},
                               {"bot_check_detected", "no"}}),
                  (Json{{"authorized", true}, {"type", "observation_ack"}}));
        const RequesterBrowserActionOutcome outcome = waiter.outcome();
        EXPECT_EQ(outcome.stage, "delivered");
        EXPECT_EQ(outcome.page.passwordCleared, true);
        EXPECT_EQ(outcome.page.sameDocument, false);
        EXPECT_FALSE(outcome.page.botCheck.has_value()) << "a fact that is not a boolean is absent";
        log.clear();
        observe(Json{{"job_id", "job_1"}, {"login_rejected", true}});
        EXPECT_TRUE(log.contains(logged("observation_after_answer"))) << "after the wake-up";
    }
    {
        const int waitingBefore = clock->waiterCount();
        Waiter waiter(*actuator, deliverFresh("job_2"));
        actuator->resolveBrowserAction("job_2", "delivered", {});
        // The waiter waits on the clock; the hold's wake-up is timed by the process's one timer
        // schedule, which waits on the clock already for the first action's hold.
        ASSERT_TRUE(testing::eventually([&] { return clock->waiterCount() >= waitingBefore + 1; }));
        // The hold time is in seconds and the clock counts milliseconds, hence the factor of 1000.
        // After it the waiter gets "delivered" with an empty page.
        clock->advanceMilliseconds(static_cast<std::int64_t>(observationWaitSeconds * 1000));
        const RequesterBrowserActionOutcome outcome = waiter.outcome();
        EXPECT_EQ(outcome.stage, "delivered");
        EXPECT_TRUE(outcome.page.isEmpty());
    }
    {
        // Any page fact or any other stage wakes the waiter at once.
        Waiter waiter(*actuator, deliverFresh("job_3"));
        RequesterBrowserPageResult page;
        page.botCheck = true;
        actuator->resolveBrowserAction("job_3", "completed", page);
        const RequesterBrowserActionOutcome outcome = waiter.outcome();
        EXPECT_EQ(outcome.stage, "completed");
        EXPECT_EQ(outcome.page.botCheck, true);
    }
}

// A thousand rounds of the race between an acknowledgement and the waiter, in four processes side by
// side: each round's delivery (admission, authorization, claim) costs a fifth of a second under the
// sanitizers, where one process would take minutes.
constexpr int kRaceRoundsPerShard = 250;
constexpr int kRaceShards = 4;

class BrowserParkedActionsRace : public BrowserParkedActions, public ::testing::WithParamInterface<int> {};

TEST_P(BrowserParkedActionsRace, AnOutcomeResolvedBeforeTheWaiterLooksIsNeverMissed) {
    RequesterBrowserPageResult page;
    page.passwordCleared = true;
    // One pending grant serves every round: authorizing a delivery spends nothing.
    const Json payload = grantPayload("request_1");
    // Gives each shard its own job numbers: shard 2 runs rounds 500 to 749. Each shard has as many
    // even rounds as odd ones, so both orders below are covered.
    const int first = GetParam() * kRaceRoundsPerShard;
    for (int round = first; round < first + kRaceRoundsPerShard; ++round) {
        const std::string id = "job_" + std::to_string(round);
        // The delivery of each round uses up the parked call, so every round needs a new one.
        park();
        const RequesterBrowserDelivery delivery =
            actuator->deliverBrowserAction(id, payload, clock.nowMilliseconds() + 60000);
        ASSERT_FALSE(delivery.refusedStage.has_value()) << round;
        RequesterBrowserActionOutcome outcome;
        if (round % 2 == 0) {
            // Resolved and woken before the wait has even begun.
            actuator->resolveBrowserAction(id, "completed", page);
            outcome = actuator->awaitBrowserActionOutcome(delivery);
        } else {
            // Resolved while the waiter starts: whichever comes first.
            std::thread acknowledgement([&] { actuator->resolveBrowserAction(id, "completed", page); });
            outcome = actuator->awaitBrowserActionOutcome(delivery);
            acknowledgement.join();
        }
        // Nothing in the loop advances the clock, so a missed wake-up could not pass for a
        // deadline that ran out.
        ASSERT_EQ(outcome.stage, "completed") << round;
        ASSERT_EQ(outcome.page.passwordCleared, true) << round;
    }
}

// The end of the range is exclusive: four shards get the parameters 0 to 3, which makes 4 times
// 250 rounds.
INSTANTIATE_TEST_SUITE_P(Shards, BrowserParkedActionsRace, ::testing::Range(0, kRaceShards));

TEST_F(BrowserParkedActions, OutcomesStayUntilTheirWaitersCollectThemBeyondTheCap) {
    std::vector<RequesterBrowserDelivery> deliveries;
    // Runs from 0 to the limit plus 1 inclusive, so two more outcomes than the limit are resolved
    // before any is collected.
    for (std::size_t i = 0; i <= kResolvedBrowserStagesLimit + 1; ++i) {
        const std::string id = "job_" + std::to_string(i);
        deliveries.push_back(deliverFresh(id));
        ASSERT_FALSE(deliveries.back().refusedStage.has_value());
        actuator->resolveBrowserAction(id, i % 2 ? "completed" : "page_refused", {});
    }
    // Collects the oldest first, the ones a plain cap would have dropped. The alternating stages
    // would also show an outcome handed to the neighbouring job.
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        EXPECT_EQ(actuator->awaitBrowserActionOutcome(deliveries[i]).stage, i % 2 ? "completed" : "page_refused") << i;
    }
}

TEST_F(BrowserParkedActions, TheConnectionEndingAnswersTheParkedCallAndTheWaiterAtOnce) {
    testing::HeldReply parked = park();
    // Beside answering the parked call, the shutdown takes the channel out of the registry and
    // drops its contexts.
    actuator->shutdown();
    EXPECT_EQ(parked.answer(), kEmptyJob);
    EXPECT_TRUE(RequesterBrowserChannelRegistry::shared().live().empty());
    EXPECT_TRUE(actuator->browserContextsSnapshot().empty());

    // With an action in flight when the connection goes.
    testing::LogCapture log;
    // The same actuator still takes a park and a delivery after the first shutdown, so the second
    // one finds an action in flight. The waiter then ends with browser_unavailable although the
    // clock has not moved.
    Waiter waiter(*actuator, deliverFresh("job_1"));
    actuator->shutdown();
    const RequesterBrowserActionOutcome outcome = waiter.outcome();
    EXPECT_EQ(outcome.stage, "browser_unavailable");
    EXPECT_TRUE(outcome.page.isEmpty());
    EXPECT_TRUE(log.contains(logged("port_dropped_in_flight")));
}

}  // namespace
}  // namespace corvane
