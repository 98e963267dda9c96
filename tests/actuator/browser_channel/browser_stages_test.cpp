/*
 * Checks how a stage name becomes the reply a browser action ends with: its status, its reason
 * code and the facts about the page. The tests run tables and a few direct calls through the reply
 * functions, with no browser, core or lifecycle record set up, and compare the JSON or the code.
 * The codes are spelled out as expected values, so a changed text fails here.
 */
#include <gtest/gtest.h>

#include "actuator/browser_channel/browser_stages.hpp"
#include "actuator/foundation/process_constants.hpp"

namespace corvane {
namespace {

TEST(BrowserStageReply, EveryStageHasItsStatusAndCustomerCode) {
    struct Row {
        const char* stage;
        const char* status;
        std::optional<std::string> reasonCode;
    };
    const Row rows[] = {
        {"delivered", "completed", std::nullopt},
        {"completed", "completed", std::nullopt},
        {"nothing_to_capture", "completed", "browser_capture_empty"},
        {"blocked", "failed", std::nullopt},
        {"browser_unavailable", "failed", "browser_fill_no_browser"},
        {"browser_reconnecting", "failed", "browser_fill_reconnecting"},
        {"browser_busy", "failed", "browser_fill_already_in_progress"},
        {"page_changed", "failed", "browser_fill_page_changed"},
        {"page_refused", "failed", "browser_fill_not_started"},
        {"destination_ambiguous", "failed", "browser_fill_multiple_matching_tabs"},
        {"writeback_failed", "failed", "browser_fill_not_saved"},
        {"deadline_exceeded", "failed", "browser_fill_timed_out"},
        // Any other text fails, keeps its spelling and has no code of its own.
        {"Delivered", "failed", std::nullopt},
        {"", "failed", std::nullopt},
    };
    // Two rows are no stages, "Delivered" and the empty text: 14 rows less 2 are the 12 known
    // stages. A stage added without its row fails here.
    ASSERT_EQ(std::size(rows) - 2, requesterBrowserActionStages.size());
    for (const Row& row : rows) {
        Json expected{{"status", row.status}, {"stage", row.stage}, {"secret_returned", false}};
        // A stage without a code leaves the key out rather than setting it to null.
        if (row.reasonCode) expected["reason_code"] = *row.reasonCode;
        EXPECT_EQ(requesterBrowserStageReply(row.stage), (Json{{"authorized", true}, {"result", expected}})) << row.stage;
        std::optional<std::string_view> code = requesterBrowserCustomerReasonCode(row.stage);
        EXPECT_EQ(code ? std::optional<std::string>(*code) : std::nullopt, row.reasonCode) << row.stage;
    }
}

// What counts is whether a code was given, not whether it has any text: an empty one still
// replaces the stage's own, and a stage without a code takes the given one.
TEST(BrowserStageReply, GivenReasonCodeReplacesTheStagesOwn) {
    Json targeted = requesterBrowserStageReply("page_changed", std::string("browser_fill_no_password_field_yet"));
    EXPECT_EQ(targeted["result"]["reason_code"], "browser_fill_no_password_field_yet");
    EXPECT_EQ(requesterBrowserStageReply("page_changed", std::string(""))["result"]["reason_code"], "");
    EXPECT_EQ(requesterBrowserStageReply("blocked", std::string("x"))["result"]["reason_code"], "x");
    EXPECT_FALSE(requesterBrowserStageReply("blocked")["result"].contains("reason_code"));
}

TEST(BrowserStageReply, PageFactsAppearOnlyWhenTheyTellSomething) {
    struct Row {
        RequesterBrowserPageResult page;
        Json facts;
    };
    // The first value is reported whenever it is set, true or false. The two in the middle are
    // reported only when true, and the last only when false, as page_replaced_after_fill true: the
    // second row has it true and shows only password_cleared.
    const Row rows[] = {
        {{}, Json::object()},
        {{false, false, false, true}, {{"password_cleared", false}}},
        {{true, std::nullopt, std::nullopt, std::nullopt}, {{"password_cleared", true}}},
        {{std::nullopt, true, true, false}, {{"bot_check", true}, {"login_rejected", true}, {"page_replaced_after_fill", true}}},
    };
    for (const Row& row : rows) {
        Json result = requesterBrowserStageReply("delivered", std::nullopt, row.page)["result"];
        for (const char* fixed : {"status", "stage", "secret_returned"}) result.erase(fixed);
        EXPECT_EQ(result, row.facts) << row.facts.dump();
    }
    EXPECT_TRUE(RequesterBrowserPageResult{}.isEmpty());
    // A last value of true adds no fact to the reply, yet the result does not count as empty.
    EXPECT_FALSE((RequesterBrowserPageResult{std::nullopt, std::nullopt, std::nullopt, true}).isEmpty());
}

TEST(BrowserStageReply, TargetingCodesCoverOnlyAddressAndPasswordFieldExclusions) {
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"hint_no_login_candidate", "browser_fill_no_password_field_yet"},
        {"hint_origin_mismatch", "browser_fill_page_address_mismatch"},
        {"hint_url_mismatch", "browser_fill_page_address_mismatch"},
        {"hint_form_mismatch", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [exclusion, expected] : rows) {
        // An exclusion without a code gives no value, not an empty text.
        std::optional<std::string_view> code = requesterBrowserTargetingReasonCode(exclusion);
        EXPECT_EQ(code ? std::optional<std::string>(*code) : std::nullopt, expected) << exclusion;
    }
}

}  // namespace
}  // namespace corvane
