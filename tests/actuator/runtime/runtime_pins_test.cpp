/*
 * Checks which stored records hold a requester runtime in place, and when the pins in a record
 * agree with a measured runtime. Two helpers build a measurement and an active record that agree
 * with each other, and the comparison test alters a new copy of them for each case, so a changed
 * verdict comes from that one alteration. Expiry is judged against a manual clock that the fixture
 * installs before each test and removes after it, which lets a test move time by exactly one
 * millisecond.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "actuator/runtime/runtime_pins.hpp"
#include "platform/clock/manual_clock.hpp"

namespace corvane {
namespace {

// Each digest repeats a different letter, so a pin compared with the wrong field cannot match by
// chance. activeRecord() spells out the same letters and lengths, so the two helpers must be
// changed together.
RequesterMeasuredRuntime measuredRuntime() {
    RequesterMeasuredRuntime measured;
    measured.runtimeDigest = std::string(64, 'a');
    measured.runtimeManifestSHA256 = std::string(64, 'b');
    measured.receiptCarrierSHA256 = std::string(64, 'c');
    measured.receiptCarrierCdhash = std::string(40, 'd');
    measured.receiptResourceSHA256 = std::string(64, 'e');
    measured.releaseSequence = 7;
    measured.channel = "release";
    return measured;
}

// The record has no channel key and still matches measuredRuntime(), so the channel takes no part
// in the comparison.
Json activeRecord() {
    return Json{{"state", "active"},
                {"requester_runtime_digest", std::string(64, 'a')},
                {"requester_runtime_manifest_sha256", std::string(64, 'b')},
                {"requester_runtime_receipt_carrier_sha256", std::string(64, 'c')},
                {"requester_runtime_receipt_carrier_cdhash", std::string(40, 'd')},
                {"requester_runtime_receipt_resource_sha256", std::string(64, 'e')},
                {"requester_runtime_release_sequence", 7}};
}

class RuntimePins : public ::testing::Test {
protected:
    void SetUp() override { installClock(clock_); }
    void TearDown() override { installClock(nullptr); }
    std::int64_t now() const { return clock_->wallMilliseconds(); }
    // Kept as a ManualClock pointer so that a test can advance the same clock the code under test
    // reads.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'800'000'000'123'456'789);
};

TEST_F(RuntimePins, PinFieldsAreTheTrimmedMeasuredValues) {
    RequesterMeasuredRuntime measured = measuredRuntime();
    measured.runtimeDigest = "  digest\n";
    measured.receiptResourceSHA256.clear();
    auto fields = requesterRuntimePinFields(measured);
    // The count is checked before the lookups because operator[] on a map adds a missing key. It
    // also shows that the cleared resource digest stays as an empty field and is not left out.
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields["requester_runtime_digest"], "digest");
    EXPECT_EQ(fields["requester_runtime_manifest_sha256"], std::string(64, 'b'));
    EXPECT_EQ(fields["requester_runtime_receipt_resource_sha256"], "");
}

TEST_F(RuntimePins, WhichRecordsPinTheRuntime) {
    // The clock stands 789 ns short of a whole microsecond; whole milliseconds drop the fraction.
    const std::int64_t ms = now();
    struct Case {
        std::string name;
        Json record;
        bool pins;
    };
    // A pending record pins only while its expiry is strictly later than the clock: ms fails,
    // while ms + 1 and ms + 1.9 pass. The expiry must be a number, so the text form of ms + 10
    // fails although it lies ahead. The state is trimmed, but its letter case counts.
    std::vector<Case> cases{
        {"active", {{"state", "active"}}, true},
        {"active with white space", {{"state", " active\n"}}, true},
        {"pending, expiry this millisecond", {{"state", "setup_pending"}, {"expires_at_epoch_ms", ms}}, false},
        {"pending, expiry one millisecond later", {{"state", "setup_pending"}, {"expires_at_epoch_ms", ms + 1}}, true},
        {"pending, expiry as a fractional number", {{"state", "setup_pending"}, {"expires_at_epoch_ms", ms + 1.9}}, true},
        {"pending without expiry", {{"state", "setup_pending"}}, false},
        {"pending with expiry as text", {{"state", "setup_pending"}, {"expires_at_epoch_ms", std::to_string(ms + 10)}}, false},
        {"vacant", {{"state", "vacant"}, {"expires_at_epoch_ms", ms + 10}}, false},
        {"other letter case", {{"state", "Active"}}, false},
        {"no state", Json::object(), false},
        {"not an object", Json::array(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(requesterLifecyclePinsRuntime(c.record), c.pins) << c.name;
    // One millisecond on, the clock equals ms + 1, so the expiry that pinned in the table above
    // has now run out.
    clock_->advanceMilliseconds(1);
    EXPECT_FALSE(requesterLifecyclePinsRuntime(Json{{"state", "setup_pending"}, {"expires_at_epoch_ms", ms + 1}}));
}

TEST_F(RuntimePins, PinComparison) {
    struct Case {
        std::string name;
        std::function<void(Json& record, RequesterMeasuredRuntime& measured)> change;
        bool matches;
    };
    // The sequence case stores 3 against a measured 7 and still matches, since the release
    // sequence is not one of the compared pins. A missing pin or one that is not text counts as a
    // mismatch and does not throw.
    std::vector<Case> cases{
        {"identical", [](Json&, RequesterMeasuredRuntime&) {}, true},
        {"pins stored with trailing white space",
         [](Json& r, RequesterMeasuredRuntime&) {
             r["requester_runtime_digest"] = std::string(64, 'a') + " ";
             r["requester_runtime_receipt_carrier_cdhash"] = std::string(40, 'd') + "\n";
         },
         true},
        {"release sequence differs", [](Json& r, RequesterMeasuredRuntime&) { r["requester_runtime_release_sequence"] = 3; }, true},
        {"resource pin missing", [](Json& r, RequesterMeasuredRuntime&) { r.erase("requester_runtime_receipt_resource_sha256"); }, false},
        {"carrier digest differs", [](Json&, RequesterMeasuredRuntime& m) { m.receiptCarrierSHA256 = std::string(64, 'f'); }, false},
        {"cdhash in another letter case",
         [](Json& r, RequesterMeasuredRuntime&) { r["requester_runtime_receipt_carrier_cdhash"] = std::string(40, 'D'); }, false},
        {"pin of another type", [](Json& r, RequesterMeasuredRuntime&) { r["requester_runtime_manifest_sha256"] = 5; }, false},
    };
    for (const Case& c : cases) {
        // Both sides are rebuilt for each case because the change edits them in place.
        Json record = activeRecord();
        RequesterMeasuredRuntime measured = measuredRuntime();
        c.change(record, measured);
        EXPECT_EQ(requesterRuntimePinMatches(record, measured), c.matches) << c.name;
    }
}

}  // namespace
}  // namespace corvane
