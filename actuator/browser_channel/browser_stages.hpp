#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace corvane {

// The page facts of a browser action's outcome, as the browser worker reported them. Each fact is
// absent until reported; a default-made page result has none.
struct RequesterBrowserPageResult {
    // The page's password field was found cleared after the fill.
    std::optional<bool> passwordCleared;
    // The page showed a bot check.
    std::optional<bool> botCheck;
    // The page rejected the login.
    std::optional<bool> loginRejected;
    // After the fill the frame still held the same document; false: the page was replaced.
    std::optional<bool> sameDocument;

    bool isEmpty() const { return !passwordCleared && !botCheck && !loginRejected && !sameDocument; }
};

// The code a customer sees for a stage; none for "delivered", "completed", "blocked" and any text
// that is not a stage.
std::optional<std::string_view> requesterBrowserCustomerReasonCode(std::string_view stage);

// The code that tells the caller why no form fitted its hint, from the primary exclusion; none for
// exclusions that do not concern the page's address or its password field.
std::optional<std::string_view> requesterBrowserTargetingReasonCode(std::string_view exclusion);

// The reply to a browser secret action: {authorized: true, result: {status, stage,
// secret_returned: false, reason_code?, page facts?}}. `authorized` says the request was handled;
// `status` and `stage` say what happened. A given reason code (an empty one too) replaces the
// stage's own. Works on any text, not only the known stages.
Json requesterBrowserStageReply(std::string_view stage, const std::optional<std::string>& reasonCode = std::nullopt,
                                const RequesterBrowserPageResult& page = {});

}  // namespace corvane
