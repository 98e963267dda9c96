#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "actuator/foundation/record_utilities.hpp"
#include "actuator/service/requester_enrollment.hpp"
#include "platform/clock/clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownError;

struct SentRequest {
    std::string method;
    std::string path;
    Json query;
    std::int64_t steadyMillis = 0;
};

// The enrollment over a core of the test's making, on a manual clock: each answer is taken from
// `answers` in turn, and every request is recorded with the steady time it was sent at.
class EnrollmentPolling : public ::testing::Test {
protected:
    RequesterEnrollmentOperations operations() {
        RequesterEnrollmentOperations ops;
        ops.preparePending = [this](const std::string&, const process::ProcessPin&, const Json&) { return pending; };
        ops.measureRuntime = [] {
            return RequesterMeasuredRuntime{
                .runtimeDigest = "d", .runtimeManifestSHA256 = "m", .releaseSequence = 3, .receiptBase64 = "cmVjZWlwdA=="};
        };
        ops.http = [this](const std::string&, const std::string& method, const std::string& path, const Json& query,
                          const std::optional<Json>&, const std::map<std::string, std::string>&) {
            std::lock_guard<std::mutex> guard(mutex);
            sent.push_back({method, path, query, currentClock().steadyNanoseconds() / 1'000'000});
            if (sent.size() == leaveAfterRequests) clientGone = true;
            Json answer = answers.empty() ? Json{{"status", "pending"}} : answers.front();
            if (!answers.empty()) answers.erase(answers.begin());
            return answer;
        };
        ops.verifyAuthorization = [](const Json& authorization) { return authorization; };
        ops.abandonSetup = [this](const std::string& artifact) {
            std::lock_guard<std::mutex> guard(mutex);
            abandoned.push_back(artifact);
        };
        ops.callerGone = [this] { return clientGone.load(); };
        return ops;
    }

    Json request() const {
        return Json{{"authorization_artifact", "artifact"}, {"base_url", "https://core.corvane.test/api"},
                    {"setup_code", "abc"}, {"hosted_tenant_id", ""}, {"secret_unwrap", Json::object()}};
    }

    // Runs the enrollment on its own thread while the clock moves on in small steps, each taken while
    // the enrollment waits on the clock.
    std::string runMovingTheClock(Json* reply = nullptr, std::int64_t stepMillis = 250) {
        std::atomic<bool> done{false};
        std::string error;
        std::thread enrollment([&] {
            error = thrownError([&] {
                Json answer = performRequesterEnrollment(request(), {.pid = 300}, operations());
                if (reply) *reply = answer;
            });
            done = true;
        });
        // The clock moves only while the enrollment waits on it, so no step lands between its check
        // of the time and the request it then sends.
        EXPECT_TRUE(testing::eventually([&] {
            if (!done && clock->waiterCount() > 0) clock->advanceMilliseconds(stepMillis);
            return done.load();
        }));
        enrollment.join();
        return error;
    }

    static Json completed() {
        return Json{{"status", "completed"},
                    {"result",
                     {{"requester_enrollment_authorization", {{"type", "authorization"}}},
                      {"machine_seed", {{"machine_seed_id", "seed-1"}}}}}};
    }

    testing::InstalledManualClock clock;
    std::mutex mutex;
    std::vector<SentRequest> sent;
    std::vector<Json> answers;
    std::vector<std::string> abandoned;
    // The lifecycle client leaves once this many requests went out (0: it stays).
    std::size_t leaveAfterRequests = 0;
    std::atomic<bool> clientGone{false};
    Json pending{{"core_base_url", "https://core.corvane.test/api/"},
                 {"tenant_id", ""},
                 {"requester_claim", {{"ceremony_id", "c1"}}},
                 {"ceremony_nonce", " nonce-1 "},
                 {"expires_at_epoch_ms", clock.nowMilliseconds() + 300000},
                 {"requester_runtime_digest", "d"},
                 {"requester_runtime_manifest_sha256", "m"},
                 {"requester_runtime_release_sequence", 3}};
};

TEST_F(EnrollmentPolling, ACoreAnsweringPendingAtOnceIsPolledNoMoreThanOnceASecond) {
    answers = {Json{{"status", "pending"}}, Json{{"status", "waiting"}}, Json{{"status", "pending"}}, completed()};
    Json reply;
    ASSERT_EQ(runMovingTheClock(&reply), "");
    EXPECT_EQ(reply["vault_name"], nullptr);
    EXPECT_EQ(reply["machine_seed"]["machine_seed_id"], "seed-1");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/v1/bootstrap/requester-enrollments");
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].method, "GET");
        EXPECT_EQ(sent[i].path, "/v1/bootstrap/requester-enrollments/nonce-1");
        EXPECT_EQ(sent[i].query, (Json{{"timeout_ms", 30000}}));
        EXPECT_GE(sent[i].steadyMillis - sent[i - 1].steadyMillis, kEnrollmentMinimumPollSpacingMillis) << i;
    }
}

TEST_F(EnrollmentPolling, TheWaitEndsTenMinutesAfterTheFirstAnswer) {
    EXPECT_EQ(runMovingTheClock(nullptr, 2000), "CorvaneRequesterLifecycle#1");
    ASSERT_GE(sent.size(), 2u);
    // No request goes out once ten minutes have passed, however far the clock moved during a pause.
    EXPECT_LT(sent.back().steadyMillis - sent.front().steadyMillis, 600000);
    EXPECT_GE(sent.back().steadyMillis - sent.front().steadyMillis, 590000);
}

TEST_F(EnrollmentPolling, AnExpiredCeremonyIsOnlyCollected) {
    pending["expires_at_epoch_ms"] = clock.nowMilliseconds();
    answers = {Json{{"status", "pending"}}};
    EXPECT_EQ(runMovingTheClock(), "CorvaneRequesterLifecycle#1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].query, (Json{{"timeout_ms", 0}}));

    sent.clear();
    answers = {completed()};
    EXPECT_EQ(runMovingTheClock(), "");
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(EnrollmentPolling, ThePendingRecordMustNameTheSameCoreAndTenant) {
    answers = {completed()};
    pending["core_base_url"] = "https://core.corvane.test/api/v2";
    EXPECT_EQ(runMovingTheClock(), "CorvaneRequesterLifecycle#1");
    pending["core_base_url"] = "https://core.corvane.test/api/";
    pending["tenant_id"] = "tenant";
    EXPECT_EQ(runMovingTheClock(), "CorvaneRequesterLifecycle#1");
    pending["tenant_id"] = "";
    pending["requester_runtime_release_sequence"] = nullptr;
    EXPECT_EQ(runMovingTheClock(), "CorvaneRequesterLifecycle#1");
    EXPECT_TRUE(sent.empty());
}

TEST_F(EnrollmentPolling, AClientThatLeftEndsTheWaitAtTheNextPoll) {
    leaveAfterRequests = 2;
    EXPECT_EQ(runMovingTheClock(), "CorvaneRequesterLifecycle#1");
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_TRUE(abandoned.empty());
}

// A ceremony the core ended can never complete: its setup is abandoned, so that it stops holding
// the machine. One still pending when the wait ends is kept, to be collected later.
TEST_F(EnrollmentPolling, ACeremonyTheCoreEndedAbandonsItsSetup) {
    for (const char* ended : {"denied", "expired", "failed"}) {
        SCOPED_TRACE(ended);
        abandoned.clear();
        answers = {Json{{"status", "pending"}}, Json{{"status", ended}}};
        EXPECT_EQ(runMovingTheClock(), "CorvaneRequesterLifecycle#1");
        EXPECT_EQ(abandoned, std::vector<std::string>{"artifact"});
    }
    abandoned.clear();
    pending["expires_at_epoch_ms"] = clock.nowMilliseconds();
    answers = {Json{{"status", "denied"}}};
    EXPECT_EQ(runMovingTheClock(), "CorvaneRequesterLifecycle#1");
    EXPECT_EQ(abandoned, std::vector<std::string>{"artifact"});

    abandoned.clear();
    answers = {Json{{"status", "pending"}}};
    EXPECT_EQ(runMovingTheClock(), "CorvaneRequesterLifecycle#1");
    EXPECT_TRUE(abandoned.empty());
}

}  // namespace
}  // namespace corvane
