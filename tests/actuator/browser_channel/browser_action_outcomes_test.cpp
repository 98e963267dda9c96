/*
 * Exercises how a browser channel handles the worker's reports on an action, both results and
 * observations. A grant is first delivered into a parked call, so that the channel holds the job,
 * and the report is then passed in directly in the worker's place. The tests compare the answer,
 * the logged check, the development core's journal and, where a thread waits for the outcome, the
 * stage it receives.
 */
#include <thread>

#include <gtest/gtest.h>

#include "tests/actuator/browser_channel/browser_action_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

// A bad shape, a job not held and a refusal by the core all give this same answer, so the tests
// tell them apart by the log line.
const Json kRefusal{{"authorized", false},
                    {"error", "browser action was not authorized"},
                    {"reason_code", "browser_action_not_delivered"}};

// A well-formed result of seven keys, with blanks around browser_action, text instead of a boolean
// in password_cleared and a null login_rejected; the outcome test below depends on these values.
Json acknowledgement(const Json& jobID, const Json& stage = "completed") {
    return Json{{"job_id", jobID},           {"stage", stage},       {"browser_action", " generate_password "},
                {"runner_status", "filled"}, {"password_cleared", "yes"}, {"bot_check", true},
                {"login_rejected", nullptr}};
}

class BrowserActionOutcomes : public testing::BrowserChannelAfterHello {
protected:
    Json acknowledge(const Json& request) { return answerOf(&CorvaneBrowserActuator::acknowledgeBrowserAction, request); }
    Json observe(const Json& request) { return answerOf(&CorvaneBrowserActuator::observeBrowserAction, request); }
    // Keeps the journal entries under the browser-actions path, so requests to other paths do not
    // disturb the counts.
    std::vector<Json> posted() {
        std::vector<Json> entries;
        for (const Json& entry : core.journal()) {
            if (entry["path"].get<std::string>().starts_with("/v1/machine-seed/browser-actions/")) entries.push_back(entry);
        }
        return entries;
    }
};

TEST_F(BrowserActionOutcomes, MessagesOfAnotherShapeAreRefusedAndNothingIsPosted) {
    ASSERT_FALSE(deliverFresh("job_1").refusedStage.has_value());
    // Copies a valid message and sets one key, so a case departs from it in a single point;
    // same_document is new and makes eight.
    const auto with = [](const char* key, const Json& value) {
        Json request = acknowledgement("job_1");
        request[key] = value;
        return request;
    };
    Json withoutRunnerStatus = acknowledgement("job_1");
    withoutRunnerStatus.erase("runner_status");
    const std::vector<std::pair<const char*, Json>> acknowledgements{
        {"an eighth key", with("same_document", true)},
        {"a key missing", withoutRunnerStatus},
        {"a full stop in the job id", with("job_id", "job.1")},
        {"a slash in the job id", with("job_id", "job/1")},
        {"an inner space in the job id", with("job_id", "job 1")},
        {"a blank job id", with("job_id", " \n")},
        {"a job id that is no text", with("job_id", 1)},
        {"a stage outside the twelve", with("stage", "filled")},
        {"not a dictionary", Json::array({acknowledgement("job_1")})},
    };
    for (const auto& [name, request] : acknowledgements) {
        testing::LogCapture log;
        EXPECT_EQ(acknowledge(request), kRefusal) << name;
        EXPECT_TRUE(log.contains("stage=browser_action_not_delivered check=result_message_shape_rejected")) << name;
    }
    const std::vector<std::pair<const char*, Json>> observations{
        {"a key outside the five", Json{{"job_id", "job_1"}, {"bot_check", true}}},
        {"an ill-formed job id", Json{{"job_id", "job.1"}}},
        {"no job id", Json{{"password_cleared", true}}},
    };
    for (const auto& [name, request] : observations) {
        testing::LogCapture log;
        EXPECT_EQ(observe(request), kRefusal) << name;
        EXPECT_TRUE(log.contains("stage=browser_action_not_delivered check=observation_message_shape_rejected")) << name;
    }
    // Before the hello, on a channel of its own.
    auto fresh = localActuator();
    EXPECT_EQ(answerOf(*fresh, &CorvaneBrowserActuator::acknowledgeBrowserAction, acknowledgement("job_1")), kRefusal);
    EXPECT_EQ(answerOf(*fresh, &CorvaneBrowserActuator::observeBrowserAction, Json{{"job_id", "job_1"}}), kRefusal);

    // Checked before the valid acknowledgement below, which does go to the core.
    EXPECT_TRUE(posted().empty());
    testing::LogCapture log;
    acknowledge(acknowledgement("job_1"));
    EXPECT_TRUE(log.contains("stage=browser_action_not_delivered check=result_core_report_failed"))
        << "the claim was kept: the result went to the core";
}

TEST_F(BrowserActionOutcomes, TheWaiterHasItsStageEvenWhenTheCoreRefusesTheResult) {
    // Letters and digits of any script; blanks around the id are trimmed.
    const std::string jobID = "jöb_١٢";
    const RequesterBrowserDelivery delivery = deliverFresh(jobID);
    ASSERT_FALSE(delivery.refusedStage.has_value());
    RequesterBrowserActionOutcome outcome;
    // The wait blocks, so it needs its own thread. Nothing makes it begin before the
    // acknowledgement, so the stage must arrive in either order; outcome is read after the join.
    std::thread waiter([&] { outcome = actuator->awaitBrowserActionOutcome(delivery); });

    // The development core granted no such action, so it refuses the result.
    testing::LogCapture log;
    EXPECT_EQ(acknowledge(acknowledgement(" " + jobID + "\t")), kRefusal);
    EXPECT_TRUE(log.contains("stage=browser_action_not_delivered check=result_core_report_failed"));
    waiter.join();
    EXPECT_EQ(outcome.stage, "completed");
    EXPECT_EQ(outcome.page.botCheck, true);
    EXPECT_FALSE(outcome.page.passwordCleared.has_value()) << "a fact given as text is absent";

    // The seven keys went out as the worker sent them.
    const std::vector<Json> results = posted();
    ASSERT_EQ(results.size(), 1u);
    // The body leaves out the job id and adds a null reason_code. browser_action goes out without
    // its blanks, while password_cleared is still the text "yes", though the waiter sees that fact
    // as absent.
    EXPECT_EQ(results[0]["body"], (Json{{"stage", "completed"}, {"reason_code", nullptr},
                                       {"browser_action", "generate_password"}, {"runner_status", "filled"},
                                       {"password_cleared", "yes"}, {"bot_check", true}, {"login_rejected", nullptr}}));
    EXPECT_EQ(results[0]["verdict"], "browser_result_refused");

    // A job this channel never delivered is not reported under its identity.
    log.clear();
    EXPECT_EQ(acknowledge(acknowledgement("job_elsewhere")), kRefusal);
    EXPECT_TRUE(log.contains("stage=browser_action_not_delivered check=result_job_not_held"));
    EXPECT_EQ(posted().size(), 1u);
}

TEST_F(BrowserActionOutcomes, AnAcknowledgementAfterTheWaitAndTheClaimEndedStillReachesTheCore) {
    const RequesterBrowserDelivery delivery = deliverFresh("job_late");
    ASSERT_FALSE(delivery.refusedStage.has_value());
    // Read before the thread starts, as the clock may already have waiters; a higher count shows
    // that the wait has registered. If the clock moved first, the wait could start after the jump,
    // its deadline would not pass and the join would hang.
    const int waitingBefore = clock->waiterCount();
    RequesterBrowserActionOutcome outcome;
    std::thread waiter([&] { outcome = actuator->awaitBrowserActionOutcome(delivery); });
    ASSERT_TRUE(testing::eventually([&] { return clock->waiterCount() > waitingBefore; }));
    clock->advanceMilliseconds(kBrowserActionOutcomeWaitMillis);
    waiter.join();
    ASSERT_EQ(outcome.stage, "deadline_exceeded");
    // The claim's expiry passes too.
    clock->advanceMilliseconds(60000);
    // The grant was delivered with an expiry 60000 ms ahead, and the clock has since moved by the
    // outcome wait plus 60000 ms, so the claim is gone.
    ASSERT_FALSE(actuator->claimCache().get("job_late").has_value());

    testing::LogCapture log;
    acknowledge(acknowledgement("job_late"));
    // Unlike job_elsewhere above, this job was delivered on the channel, and it is still
    // recognised without its claim.
    EXPECT_FALSE(log.contains("stage=browser_action_not_delivered check=result_job_not_held"));
    const std::vector<Json> results = posted();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["path"], "/v1/machine-seed/browser-actions/job_late/result");
}

}  // namespace
}  // namespace corvane
