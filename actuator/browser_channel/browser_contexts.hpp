#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace corvane {

// The most bytes one browser context may take as canonical JSON. A context is one form's
// addresses, ids and field summary: a few kilobytes even with long sign-in URLs. Every context of
// a channel travels in each delivery reply, so 128 of them at this size (4 MiB) stay within half
// the 8 MiB local message frame and leave room for the job itself.
inline constexpr std::size_t kRequesterBrowserContextMaximumBytes = 32 * 1024;

// What the channel learnt in its hello that the contexts depend on.
struct RequesterBrowserContextOwner {
    std::optional<std::string> browserChannelID;
    std::optional<std::string> approvedBrowserProfileID;
};

// {"authorized": false, "type": "context_nack", "error": …, "reason_code":
// "browser_action_not_delivered"}, after logging the check at that stage.
Json browserContextRefusal(std::string_view check);

// The browser contexts one channel keeps: the worker's reports of the forms it sees, keyed by tab
// id, frame id and trimmed form session id ("7:0:f1"), at most requesterBrowserObservationLimit
// of them. Upserts add or replace one context; at the limit the context seen longest ago goes.
// Clears remove the contexts of the channel, a tab or a frame.
//
// Thread contract: every operation may be called from any thread. One lock guards the table and
// is held only while it is read or changed: never across a log line, and no other lock is taken
// under it. Readers get copies.
class RequesterBrowserContextTable {
public:
    // The upsert message {type "context.upsert", browser_channel_id, extension_version, tab_id,
    // window_id, frame_id, page_url, frame_url, top_level_origin, frame_origin, form_session_id,
    // field_summary, last_seen_at_epoch_ms}; answers "context_ack" or the refusal.
    Json upsert(const Json& request, const RequesterBrowserContextOwner& owner);
    // The clear message {type "context.clear"[, tab_id[, frame_id]]}; answers "context_ack"
    // (also when nothing was removed) or the refusal.
    Json clear(const Json& request, const RequesterBrowserContextOwner& owner);
    // A copy of every stored context, in no particular order.
    std::vector<Json> snapshot() const;
    // Drops every context (the connection has gone).
    void removeAll();

private:
    mutable std::mutex lock_;
    std::map<std::string, Json, std::less<>> contexts_;
};

}  // namespace corvane
