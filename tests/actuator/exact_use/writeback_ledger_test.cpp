/*
 * Exercises the ledger under which a signed proof pays for one writeback. Registration records the
 * job, the payload and the browser context for a proof, and consume has to present the same ones.
 * A consume that finds a record removes it even when the comparison fails, so a mismatch costs the
 * authorization. The fixture and the ledger share one manual clock, which makes expiry exact to
 * the millisecond. Errors are compared as text, and an empty text means that nothing was thrown.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "actuator/exact_use/ledgers.hpp"
#include "platform/clock/manual_clock.hpp"
#include "tests/actuator/exact_use/ledger_fixture.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownError;

const char* const kNotAuthorized = "CorvaneExactUse#41";

class WritebackLedger : public ::testing::Test {
protected:
    // Must stay above the ledger, which is initialized from this pointer. Advancing it moves the
    // time for the ledger and for proofs made afterwards.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    UseWritebackAuthorizationLedger ledger{clock};
    Json context = {{"tab_id", 7}, {"page_url", "https://accounts.example.com/new"}};

    // The expiry counts from the clock's current time, so two calls with equal arguments at the
    // same time give equal proofs. Tests that need separate authorizations vary the job id or the
    // lifetime.
    Json proof(const std::string& jobID = "job-1", std::int64_t lifetime = 120000) const {
        return {{"type", "corvane.native_exact_use_proof.v1"},
                {"job_id", jobID},
                {"expires_at_epoch_ms", clock->wallMilliseconds() + lifetime}};
    }
    static Json payload() {
        return {{"delivery_action", "browser_secret_runner"},
                {"browser_action", "generate_password"},
                {"writeback_plan", {{"item_id", "item-1"}, {"item_revision", 2}}},
                {"field_name", "password"}};
    }

    std::string consume(const Json& p, const Json& payload, const std::string& jobID, const Json& observed) {
        return thrownError([&] { ledger.consume(p, payload, jobID, observed); });
    }
};

TEST_F(WritebackLedger, AnAuthorizationIsSpentOnce) {
    Json signed_ = proof();
    ledger.registerAuthorization(signed_, payload(), "job-1", context);
    // A proof that is already recorded and still live cannot be registered again, even with
    // identical arguments.
    EXPECT_EQ(thrownError([&] { ledger.registerAuthorization(signed_, payload(), "job-1", context); }), kNotAuthorized);
    // The same members in another order, in the payload and in its plan: order must not count as a
    // difference.
    Json reordered = Json::parse(R"({"field_name":"password","writeback_plan":{"item_revision":2,"item_id":"item-1"},
        "browser_action":"generate_password","delivery_action":"browser_secret_runner"})");
    EXPECT_EQ(consume(signed_, reordered, "job-1", context), "");
    EXPECT_EQ(consume(signed_, payload(), "job-1", context), kNotAuthorized);
    // Spent before its expiry: the proof may be registered anew.
    ledger.registerAuthorization(signed_, payload(), "job-1", context);
    EXPECT_EQ(consume(signed_, payload(), "job-1", context), "");
}

TEST_F(WritebackLedger, AnyDifferenceSpendsTheAuthorization) {
    const std::pair<const char*, std::function<void(Json& payload, std::string& jobID, Json& observed)>> cases[] = {
        {"another job", [](Json&, std::string& j, Json&) { j = "job-2"; }},
        {"a job id in another case", [](Json&, std::string& j, Json&) { j = "JOB-1"; }},
        {"another payload member", [](Json& p, std::string&, Json&) { p["field_name"] = "pin"; }},
        {"another browser context", [](Json&, std::string&, Json& o) { o["tab_id"] = 8; }},
        {"an empty browser context", [](Json&, std::string&, Json& o) { o = Json::object(); }},
    };
    for (const auto& [name, change] : cases) {
        // The case name makes each proof distinct. It does not take part in the job comparison,
        // which uses the "job-1" argument given at registration.
        Json signed_ = proof(name);
        ledger.registerAuthorization(signed_, payload(), "job-1", context);
        Json changedPayload = payload();
        std::string jobID = "job-1";
        Json observed = context;
        change(changedPayload, jobID, observed);
        EXPECT_EQ(consume(signed_, changedPayload, jobID, observed), kNotAuthorized) << name;
        // The original arguments now fail too, which shows that the mismatch removed the record
        // instead of leaving it for another try.
        EXPECT_EQ(consume(signed_, payload(), "job-1", context), kNotAuthorized) << name;
    }
}

TEST_F(WritebackLedger, OnlyObjectPlansOfLiveProofsAreRecorded) {
    // An expiry equal to the current time already counts as expired. 1e30 cannot be held in a
    // signed 64-bit integer, whose largest value is about 9.2e18, so that proof has no usable
    // expiry.
    const std::pair<const char*, std::function<void(Json& proof, Json& payload)>> notRecorded[] = {
        {"a text plan", [](Json&, Json& p) { p["writeback_plan"] = "plan"; }},
        {"a list plan", [](Json&, Json& p) { p["writeback_plan"] = Json::array(); }},
        {"no plan", [](Json&, Json& p) { p.erase("writeback_plan"); }},
        {"no expiry", [](Json& p, Json&) { p.erase("expires_at_epoch_ms"); }},
        {"an expiry of now", [this](Json& p, Json&) { p["expires_at_epoch_ms"] = clock->wallMilliseconds(); }},
        {"an expiry beyond 64 bits", [](Json& p, Json&) { p["expires_at_epoch_ms"] = 1e30; }},
    };
    for (const auto& [name, change] : notRecorded) {
        Json signed_ = proof(name);
        Json changedPayload = payload();
        change(signed_, changedPayload);
        // Registration does not report that it recorded nothing. The caller learns of it only when
        // consume refuses.
        EXPECT_EQ(thrownError([&] { ledger.registerAuthorization(signed_, changedPayload, "job-1", context); }), "") << name;
        EXPECT_EQ(consume(signed_, changedPayload, "job-1", context), kNotAuthorized) << name;
    }
    // An empty object is still an object, so this plan is recorded: the type of writeback_plan
    // decides, not its content.
    Json emptyPlan = payload();
    emptyPlan["writeback_plan"] = Json::object();
    Json signed_ = proof();
    ledger.registerAuthorization(signed_, emptyPlan, "job-1", context);
    EXPECT_EQ(consume(signed_, emptyPlan, "job-1", context), "");
}

TEST_F(WritebackLedger, AnAuthorizationExpiresWithItsProof) {
    Json signed_ = proof("job-1", 1000);
    ledger.registerAuthorization(signed_, payload(), "job-1", context);
    // Counting from the start, the first proof ends at 1000 and is still live at 999. The second
    // is made at 999 and ends at 1999. One more millisecond brings the clock to 1000, where the
    // first is refused and the second still succeeds.
    clock->advanceMilliseconds(999);
    Json other = proof("job-2", 1000);
    ledger.registerAuthorization(other, payload(), "job-2", context);
    clock->advanceMilliseconds(1);
    EXPECT_EQ(consume(signed_, payload(), "job-1", context), kNotAuthorized);
    EXPECT_EQ(consume(other, payload(), "job-2", context), "");
}

TEST_F(WritebackLedger, TheContextFallsBackAtRegistrationOnly) {
    Json withDestination = payload();
    withDestination["destination_context"] = {{"window_id", 3}};
    Json signed_ = proof("job-1");
    // With no context argument, registration takes the payload's destination_context, so window 3
    // is what consume has to observe.
    ledger.registerAuthorization(signed_, withDestination, "job-1", std::nullopt);
    EXPECT_EQ(consume(signed_, withDestination, "job-1", Json{{"window_id", 3}}), "");

    Json noDestination = payload();
    // A destination_context that is not an object is recorded as an empty context. A real context
    // therefore fails against it, and only an empty object matches.
    noDestination["destination_context"] = "not an object";
    Json second = proof("job-2");
    ledger.registerAuthorization(second, noDestination, "job-2", std::nullopt);
    EXPECT_EQ(consume(second, noDestination, "job-2", context), kNotAuthorized);
    Json third = proof("job-3");
    ledger.registerAuthorization(third, noDestination, "job-3", std::nullopt);
    EXPECT_EQ(consume(third, noDestination, "job-3", Json::object()), "");

    // Two proofs of one job are two authorizations.
    Json a = proof("job-4", 1000);
    Json b = proof("job-4", 2000);
    ledger.registerAuthorization(a, payload(), "job-4", context);
    ledger.registerAuthorization(b, payload(), "job-4", context);
    // The proofs differ only in their expiry. Spending the later one first must leave the earlier
    // one in place.
    EXPECT_EQ(consume(b, payload(), "job-4", context), "");
    EXPECT_EQ(consume(a, payload(), "job-4", context), "");
}

TEST_F(WritebackLedger, UnwritableInputFailsWithTheWriterError) {
    Json unwritable = payload();
    // NaN has no JSON form, so registration fails in the writer. It leaves no record behind, since
    // the same proof can be registered right afterwards.
    unwritable["x"] = std::nan("");
    Json signed_ = proof();
    EXPECT_EQ(thrownError([&] { ledger.registerAuthorization(signed_, unwritable, "job-1", context); }), "CorvaneJSON#1");
    ledger.registerAuthorization(signed_, payload(), "job-1", context);
    // The writer's error is reported, and the authorization is spent all the same.
    EXPECT_EQ(consume(signed_, unwritable, "job-1", context), "CorvaneJSON#1");
    EXPECT_EQ(consume(signed_, payload(), "job-1", context), kNotAuthorized);
    // Here the proof itself cannot be written, and the writer's error comes instead of the answer
    // that nothing is authorized.
    Json unwritableProof = proof();
    unwritableProof["x"] = std::nan("");
    EXPECT_EQ(consume(unwritableProof, payload(), "job-1", context), "CorvaneJSON#1");
}

TEST_F(WritebackLedger, ConcurrentConsumesOfOneAuthorizationYieldOneSuccess) {
    Json signed_;
    int failures = testing::trialsWithoutExactlyOneWinner(
        32, 1000,
        [&](int trial) {
            // Each trial gets a proof of its own. `signed_` is assigned only in this setup step,
            // and the competing callers just read it.
            signed_ = proof("job-" + std::to_string(trial));
            ledger.registerAuthorization(signed_, payload(), "job-1", context);
        },
        [&] {
            // True marks a winner and a CorvaneError a loser. A trial fails when it has no winner
            // or more than one.
            try {
                ledger.consume(signed_, payload(), "job-1", context);
                return true;
            } catch (const CorvaneError&) {
                return false;
            }
        });
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace corvane
