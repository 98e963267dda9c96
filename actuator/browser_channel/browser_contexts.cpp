/*
 * Keeps one browser channel's table of form contexts, fed by the worker's upsert and clear
 * messages and copied out for each delivery. An upsert is checked against the ids the hello
 * established, rebuilt as a smaller record, measured, and only then stored under the lock. A clear
 * turns its tab and frame ids into a key prefix and removes what matches. Both answer with an
 * acknowledgement or a refusal, and a refused message leaves the table as it was.
 */
#include "actuator/browser_channel/browser_contexts.hpp"

#include <set>
#include <utility>

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"

namespace corvane {

namespace {

constexpr CorvaneFailureStage kContextStage = CorvaneFailureStage::browserActionNotDelivered;

// Compared for equality with the message's keys, so one extra member refuses an upsert just as a
// missing one does.
const std::set<std::string>& upsertKeys() {
    static const std::set<std::string> keys{
        "type",        "browser_channel_id", "extension_version", "tab_id",          "window_id",
        "frame_id",    "page_url",           "frame_url",         "top_level_origin", "frame_origin",
        "form_session_id", "field_summary",  "last_seen_at_epoch_ms"};
    return keys;
}

Json contextAcknowledgement() { return Json{{"authorized", true}, {"type", "context_ack"}}; }

// A context without a readable time counts as 0, which puts it first in line for eviction.
std::int64_t lastSeen(const Json& context) { return intField(context, "last_seen_at_epoch_ms").value_or(0); }

// The record's key, or none when the message lacks the ids or the form session.
std::optional<std::string> contextKey(const Json& message) {
    std::optional<std::int64_t> tab = intField(message, "tab_id");
    std::optional<std::int64_t> frame = intField(message, "frame_id");
    std::string formSession = trimText(memberOrNull(message, "form_session_id"));
    if (!tab || !frame || formSession.empty()) return std::nullopt;
    return std::to_string(*tab) + ":" + std::to_string(*frame) + ":" + formSession;
}

}  // namespace

// The worker gets the same answer whichever check failed; only the log tells them apart.
Json browserContextRefusal(std::string_view check) {
    corvaneDiagnostic(kContextStage, check);
    return Json{{"authorized", false},
                {"type", "context_nack"},
                {"error", "browser context update was not accepted"},
                {"reason_code", std::string(rawValue(kContextStage))}};
}

Json RequesterBrowserContextTable::upsert(const Json& request, const RequesterBrowserContextOwner& owner) {
    std::optional<std::string> key = contextKey(request);
    if (!request.is_object() || !owner.browserChannelID || !owner.approvedBrowserProfileID ||
        keysOf(request) != upsertKeys() || trimText(memberOrNull(request, "type")) != "context.upsert" ||
        trimText(memberOrNull(request, "browser_channel_id")) != *owner.browserChannelID ||
        !memberOrNull(request, "form_session_id").is_string() || !key ||
        !memberOrNull(request, "field_summary").is_object()) {
        return browserContextRefusal("context_upsert_shape_rejected");
    }

    // Built field by field, with the channel id taken from the owner; members that are neither
    // named here nor binding fields are dropped.
    Json record = Json::object();
    record["browser_channel_id"] = *owner.browserChannelID;
    record["field_summary"] = request.at("field_summary");
    record["last_seen_at_epoch_ms"] = lastSeen(request);
    for (std::string_view field : requesterBrowserDestinationBindingFields) {
        if (field == "browser_channel_id") continue;
        const Json& value = memberOrNull(request, field);
        // The key check above lets a member through when it is present but null; this stops it.
        if (value.is_null()) return browserContextRefusal("context_upsert_binding_field_missing");
        record[std::string(field)] = value;
    }
    // A record that cannot be encoded is refused like one that is too large; exactly 32768 bytes
    // still fits.
    std::optional<Bytes> canonical = canonicalJSONDataOrNone(record);
    if (!canonical || canonical->size() > kRequesterBrowserContextMaximumBytes) {
        return browserContextRefusal("context_upsert_size_rejected");
    }

    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        wasEmpty = contexts_.empty();
        contexts_.insert_or_assign(std::move(*key), std::move(record));
        // Each insert adds at most one entry, so one removal restores the limit. The new context
        // can itself be the one removed if its time is the oldest, and the worker is still
        // acknowledged. On equal times the first in key order goes.
        if (contexts_.size() > static_cast<std::size_t>(requesterBrowserObservationLimit)) {
            auto oldest = contexts_.begin();
            for (auto entry = contexts_.begin(); entry != contexts_.end(); ++entry) {
                if (lastSeen(entry->second) < lastSeen(oldest->second)) oldest = entry;
            }
            contexts_.erase(oldest);
        }
    }
    // Logged again whenever the table refills after being emptied.
    if (wasEmpty) corvaneDiagnostic(kContextStage, "context_registry_first_observation");
    return contextAcknowledgement();
}

Json RequesterBrowserContextTable::clear(const Json& request, const RequesterBrowserContextOwner& owner) {
    std::set<std::string> keys = keysOf(request);
    std::optional<std::int64_t> tab = intField(request, "tab_id");
    std::optional<std::int64_t> frame = intField(request, "frame_id");
    const std::set<std::string> wholeChannel{"type"};
    const std::set<std::string> oneTab{"type", "tab_id"};
    const std::set<std::string> oneFrame{"type", "tab_id", "frame_id"};
    // An unreadable tab id must be refused here: it would otherwise leave the prefix empty and
    // clear the whole channel.
    bool shapeFits = keys == wholeChannel || (keys == oneTab && tab) || (keys == oneFrame && tab && frame);
    if (trimText(memberOrNull(request, "type")) != "context.clear" || !owner.browserChannelID || !shapeFits) {
        return browserContextRefusal("context_clear_shape_rejected");
    }

    // Keys begin with the tab id and the frame id, each followed by ":".
    std::string prefix;
    // Tab 7 with frame 0 gives "7:0:". The closing colon keeps tab 7 from matching "70:0:f1". With
    // neither id the prefix stays empty, which every key starts with.
    if (tab) prefix = std::to_string(*tab) + ":";
    if (tab && frame) prefix += std::to_string(*frame) + ":";
    std::int64_t removed = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        removed = static_cast<std::int64_t>(
            std::erase_if(contexts_, [&prefix](const auto& entry) { return entry.first.starts_with(prefix); }));
    }
    if (removed > 0) corvaneDiagnostic(kContextStage, "context_registry_cleared", removed);
    return contextAcknowledgement();
}

std::vector<Json> RequesterBrowserContextTable::snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Json> copies;
    copies.reserve(contexts_.size());
    for (const auto& [key, context] : contexts_) copies.push_back(context);
    return copies;
}

void RequesterBrowserContextTable::removeAll() {
    std::lock_guard<std::mutex> guard(lock_);
    contexts_.clear();
}

}  // namespace corvane
