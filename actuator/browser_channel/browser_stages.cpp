/*
 * Turns a stage text into the JSON reply for a browser action, using fixed tables that map stages
 * and exclusions to reason codes. The reply builder sets the status from a list of successful
 * stages and looks up a code only when the caller gave none. The exclusion lookup stands apart:
 * its code gets into a reply only if a caller passes it in. Nothing here keeps state.
 */
#include "actuator/browser_channel/browser_stages.hpp"

#include <array>
#include <utility>

namespace corvane {

namespace {

// Stages that end a browser action successfully; every other text is a failure.
constexpr std::array<std::string_view, 3> kCompletedStages{"delivered", "completed", "nothing_to_capture"};

// The size must equal the number of rows: a larger one would leave empty pairs, and an empty stage
// would then match one and get an empty code.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kCustomerReasonCodes{{
    {"nothing_to_capture", "browser_capture_empty"},
    {"browser_unavailable", "browser_fill_no_browser"},
    {"browser_reconnecting", "browser_fill_reconnecting"},
    {"browser_busy", "browser_fill_already_in_progress"},
    {"page_changed", "browser_fill_page_changed"},
    {"page_refused", "browser_fill_not_started"},
    {"destination_ambiguous", "browser_fill_multiple_matching_tabs"},
    {"writeback_failed", "browser_fill_not_saved"},
    {"deadline_exceeded", "browser_fill_timed_out"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kTargetingReasonCodes{{
    {"hint_no_login_candidate", "browser_fill_no_password_field_yet"},
    {"hint_origin_mismatch", "browser_fill_page_address_mismatch"},
    {"hint_url_mismatch", "browser_fill_page_address_mismatch"},
}};

template <std::size_t N>
std::optional<std::string_view> lookUp(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                                       std::string_view key) {
    // Exact, case-sensitive comparison; the first matching row wins.
    for (const auto& [from, to] : table) {
        if (from == key) return to;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> requesterBrowserCustomerReasonCode(std::string_view stage) {
    return lookUp(kCustomerReasonCodes, stage);
}

std::optional<std::string_view> requesterBrowserTargetingReasonCode(std::string_view exclusion) {
    return lookUp(kTargetingReasonCodes, exclusion);
}

Json requesterBrowserStageReply(std::string_view stage, const std::optional<std::string>& reasonCode,
                                const RequesterBrowserPageResult& page) {
    bool completed = false;
    for (std::string_view candidate : kCompletedStages) completed = completed || candidate == stage;
    Json result = Json::object();
    result["status"] = completed ? "completed" : "failed";
    result["stage"] = std::string(stage);
    result["secret_returned"] = false;
    // Success does not rule out a code: "nothing_to_capture" gives status "completed" with
    // reason_code "browser_capture_empty".
    if (reasonCode) {
        result["reason_code"] = *reasonCode;
    } else if (std::optional<std::string_view> code = requesterBrowserCustomerReasonCode(stage)) {
        result["reason_code"] = std::string(*code);
    }
    if (page.passwordCleared) result["password_cleared"] = *page.passwordCleared;
    // An absent optional equals neither true nor false, so an unreported fact adds no member, even
    // in the comparison with false below.
    if (page.botCheck == true) result["bot_check"] = true;
    if (page.loginRejected == true) result["login_rejected"] = true;
    if (page.sameDocument == false) result["page_replaced_after_fill"] = true;
    return Json{{"authorized", true}, {"result", std::move(result)}};
}

}  // namespace corvane
