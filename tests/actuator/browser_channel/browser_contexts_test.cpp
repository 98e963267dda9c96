/*
 * Checks the table that holds a channel's browser contexts by calling it directly, with no
 * connection or worker. Messages go in through upsert() and clear() together with an owner, which
 * says whether a hello and an approved profile exist. Each call is judged by its reply, by the
 * captured log lines and by what snapshot() returns afterwards. Since refusals share one reply,
 * the log line is what shows which check turned a message away.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "actuator/browser_channel/browser_contexts.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

// The owner after a hello with an approved profile. The second member is optional, and leaving it
// empty stands for a channel whose profile is not approved.
const RequesterBrowserContextOwner kHelloDone{"chan-1", "profile-1"};

// Makes a message that upsert() accepts as it stands, so a test can spoil one thing at a time. The
// channel id is padded on purpose to show that it is trimmed before comparison. The tab, frame and
// time are passed as JSON so that callers can supply values of the wrong type.
Json upsertMessage(const Json& tab, const Json& frame, const std::string& formSession, const Json& lastSeen = 1000) {
    return Json{{"type", "context.upsert"},
                {"browser_channel_id", " chan-1 "},
                {"extension_version", "1.2.3"},
                {"tab_id", tab},
                {"window_id", 3},
                {"frame_id", frame},
                {"page_url", "https://example.com/login"},
                {"frame_url", "https://example.com/login"},
                {"top_level_origin", "https://example.com"},
                {"frame_origin", "https://example.com"},
                {"form_session_id", formSession},
                {"field_summary", {{"loginCandidateAvailable", true}}},
                {"last_seen_at_epoch_ms", lastSeen}};
}

std::string diagnostic(const std::string& check) { return "stage=browser_action_not_delivered check=" + check; }

const Json kAck{{"authorized", true}, {"type", "context_ack"}};
// The same reply serves refused upserts and refused clears, so it does not tell the sender which
// rule was broken.
const Json kNack{{"authorized", false},
                 {"type", "context_nack"},
                 {"error", "browser context update was not accepted"},
                 {"reason_code", "browser_action_not_delivered"}};

std::vector<std::string> formSessions(const RequesterBrowserContextTable& table) {
    std::vector<std::string> sessions;
    for (const Json& context : table.snapshot()) sessions.push_back(context["form_session_id"].get<std::string>());
    // Sorted so that the comparisons do not depend on the order in which the table returns its
    // records.
    std::sort(sessions.begin(), sessions.end());
    return sessions;
}

TEST(BrowserContexts, UpsertStoresTheRecordAndReplacesBySameKey) {
    RequesterBrowserContextTable table;
    testing::LogCapture capture;
    ASSERT_EQ(table.upsert(upsertMessage(7, 0, " f1 "), kHelloDone), kAck);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{diagnostic("context_registry_first_observation")});
    std::vector<Json> stored = table.snapshot();
    ASSERT_EQ(stored.size(), 1u);
    Json expected = upsertMessage(7, 0, " f1 ");
    // A stored record is the message without its type and extension version, and with the channel
    // id trimmed. The form session stays as it was sent, " f1 " with its spaces, although the
    // trimmed form is used as the key.
    expected.erase("type");
    expected.erase("extension_version");
    expected["browser_channel_id"] = "chan-1";
    EXPECT_EQ(stored[0], expected);

    // Same tab, frame and trimmed form session: replaced, not added.
    ASSERT_EQ(table.upsert(upsertMessage(7, 0, "f1", "late"), kHelloDone), kAck);
    stored = table.snapshot();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["form_session_id"], "f1");
    EXPECT_EQ(stored[0]["last_seen_at_epoch_ms"], 0) << "a time that is not a number counts as 0";
    // Still the one line from the first upsert: a replacement in a table that is not empty is no
    // first observation.
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(BrowserContexts, UpsertRefusalsLeaveTheTableUnchanged) {
    auto with = [](const char* key, const Json& value) {
        // Starts from a valid message and changes one key, so a refusal can be put down to that
        // key. A key that is not there yet is added, which gives the "extra key" row.
        Json message = upsertMessage(1, 0, "f");
        message[key] = value;
        return message;
    };
    auto without = [](const char* key) {
        Json message = upsertMessage(1, 0, "f");
        message.erase(key);
        return message;
    };
    const RequesterBrowserContextOwner noHello{};
    const RequesterBrowserContextOwner noProfile{"chan-1", std::nullopt};
    struct Row {
        const char* label;
        Json message;
        RequesterBrowserContextOwner owner;
        const char* check;
    };
    // The rows follow three kinds of refusal. Wrong keys, wrong types or a missing owner are shape
    // errors; a null window, URL or origin is a missing binding field, while a null frame id is
    // still a shape error. In the oversized row the filler alone is as long as the limit, so the
    // fields around it push the record over.
    const Row rows[] = {
        {"before hello", upsertMessage(1, 0, "f"), noHello, "context_upsert_shape_rejected"},
        {"without approved profile", upsertMessage(1, 0, "f"), noProfile, "context_upsert_shape_rejected"},
        {"not an object", Json::array({1}), kHelloDone, "context_upsert_shape_rejected"},
        {"missing version", without("extension_version"), kHelloDone, "context_upsert_shape_rejected"},
        {"extra key", with("extra", 1), kHelloDone, "context_upsert_shape_rejected"},
        {"wrong type", with("type", "context.clear"), kHelloDone, "context_upsert_shape_rejected"},
        {"other channel", with("browser_channel_id", "chan-2"), kHelloDone, "context_upsert_shape_rejected"},
        {"tab id as text", with("tab_id", "1"), kHelloDone, "context_upsert_shape_rejected"},
        {"frame id null", with("frame_id", nullptr), kHelloDone, "context_upsert_shape_rejected"},
        {"blank form session", with("form_session_id", "  "), kHelloDone, "context_upsert_shape_rejected"},
        {"form session not text", with("form_session_id", 5), kHelloDone, "context_upsert_shape_rejected"},
        {"summary not object", with("field_summary", "x"), kHelloDone, "context_upsert_shape_rejected"},
        {"window null", with("window_id", nullptr), kHelloDone, "context_upsert_binding_field_missing"},
        {"page url null", with("page_url", nullptr), kHelloDone, "context_upsert_binding_field_missing"},
        {"frame url null", with("frame_url", nullptr), kHelloDone, "context_upsert_binding_field_missing"},
        {"top origin null", with("top_level_origin", nullptr), kHelloDone, "context_upsert_binding_field_missing"},
        {"frame origin null", with("frame_origin", nullptr), kHelloDone, "context_upsert_binding_field_missing"},
        {"oversized", with("field_summary", {{"filler", std::string(kRequesterBrowserContextMaximumBytes, 'x')}}),
         kHelloDone, "context_upsert_size_rejected"},
    };
    RequesterBrowserContextTable table;
    // The seeded record has another tab and session than the rows, so a wrongly accepted row would
    // show up as a second entry, "f", and not as a replacement.
    ASSERT_EQ(table.upsert(upsertMessage(9, 0, "kept"), kHelloDone), kAck);
    for (const Row& row : rows) {
        // A fresh capture per row lets the check demand exactly one log line.
        testing::LogCapture capture;
        EXPECT_EQ(table.upsert(row.message, row.owner), kNack) << row.label;
        EXPECT_EQ(capture.lines(), std::vector<std::string>{diagnostic(row.check)}) << row.label;
        EXPECT_EQ(formSessions(table), std::vector<std::string>{"kept"}) << row.label;
    }
}

TEST(BrowserContexts, ContextJustUnderTheSizeCapIsKept) {
    RequesterBrowserContextTable table;
    Json message = upsertMessage(1, 0, "f");
    // Leaves 600 bytes for the other fields and the JSON punctuation, so the record comes close to
    // the limit without passing it.
    std::size_t rest = kRequesterBrowserContextMaximumBytes - 600;
    message["field_summary"] = {{"filler", std::string(rest, 'x')}};
    EXPECT_EQ(table.upsert(message, kHelloDone), kAck);
}

TEST(BrowserContexts, The129thContextEvictsTheOneSeenLongestAgo) {
    RequesterBrowserContextTable table;
    // Record 5 carries a time that is not a number, so it counts as 0 and is the oldest.
    for (int i = 0; i < 128; ++i) {
        // The other records have times from 1000 to 1127, so a value counted as 0 is clearly the
        // oldest. The tab number alone keeps the 128 keys apart, as frame and session are the same
        // throughout.
        Json lastSeen = i == 5 ? Json("yesterday") : Json(1000 + i);
        ASSERT_EQ(table.upsert(upsertMessage(i, 0, "f", lastSeen), kHelloDone), kAck);
    }
    ASSERT_EQ(table.snapshot().size(), 128u);
    ASSERT_EQ(table.upsert(upsertMessage(500, 0, "f", 5000), kHelloDone), kAck);
    std::vector<Json> stored = table.snapshot();
    ASSERT_EQ(stored.size(), 128u);
    auto hasTab = [&stored](int tab) {
        return std::any_of(stored.begin(), stored.end(), [tab](const Json& c) { return c["tab_id"] == tab; });
    };
    // Adding tab 500 would make 129 records, so the one with time 0 goes although it was not the
    // first one inserted.
    EXPECT_FALSE(hasTab(5));
    EXPECT_TRUE(hasTab(500));

    // A newcomer older than every stored record is itself the one evicted, and still acknowledged.
    ASSERT_EQ(table.upsert(upsertMessage(600, 0, "f", -1), kHelloDone), kAck);
    stored = table.snapshot();
    EXPECT_EQ(stored.size(), 128u);
    EXPECT_FALSE(hasTab(600));
    // Tab 0, seen at 1000, is now the oldest of the earlier records. It would have been the one
    // lost if the newcomer at -1 were not weighed along with the rest.
    EXPECT_TRUE(hasTab(0));
}

TEST(BrowserContexts, ClearRemovesTheChannelATabOrAFrame) {
    RequesterBrowserContextTable table;
    // Tabs 1 and 12 and frames 0 and 10 share digits, so a clear that matched on part of a number
    // or of a joined key would remove too much.
    for (auto [tab, frame] : {std::pair{1, 0}, {1, 10}, {12, 0}, {2, 0}}) {
        ASSERT_EQ(table.upsert(upsertMessage(tab, frame, std::to_string(tab) + "-" + std::to_string(frame)), kHelloDone),
                  kAck);
    }
    // Starts after the upserts, so their first-observation line is not among those compared below.
    testing::LogCapture capture;
    // The type is accepted with spaces around it. With both tab and frame given, just 1-0 goes,
    // and frame 10 of the same tab stays.
    EXPECT_EQ(table.clear({{"type", " context.clear "}, {"tab_id", 1}, {"frame_id", 0}}, kHelloDone), kAck);
    EXPECT_EQ(formSessions(table), (std::vector<std::string>{"1-10", "12-0", "2-0"}));
    EXPECT_EQ(table.clear({{"type", "context.clear"}, {"tab_id", 1}}, kHelloDone), kAck);
    EXPECT_EQ(formSessions(table), (std::vector<std::string>{"12-0", "2-0"}));
    // Nothing left to remove: acknowledged, nothing logged.
    EXPECT_EQ(table.clear({{"type", "context.clear"}, {"tab_id", 1}}, kHelloDone), kAck);
    // With neither tab nor frame the whole channel is cleared, here the two records 12-0 and 2-0.
    EXPECT_EQ(table.clear({{"type", "context.clear"}}, kHelloDone), kAck);
    EXPECT_TRUE(table.snapshot().empty());
    EXPECT_EQ(table.clear({{"type", "context.clear"}}, kHelloDone), kAck);
    // Five clears leave three lines, with counts 1, 1 and 2, because the two that found nothing to
    // remove are silent.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{diagnostic("context_registry_cleared") + " count=1",
                                                          diagnostic("context_registry_cleared") + " count=1",
                                                          diagnostic("context_registry_cleared") + " count=2"}));

    // The first context after a clear that emptied the table is a first observation again.
    capture.clear();
    ASSERT_EQ(table.upsert(upsertMessage(3, 0, "f"), kHelloDone), kAck);
    EXPECT_TRUE(capture.contains(diagnostic("context_registry_first_observation")));
}

TEST(BrowserContexts, ClearRefusalsLeaveTheTableUnchanged) {
    // A clear must not carry a channel id, even the right one, whereas an upsert has to. A frame
    // needs its tab, and a key that is present must hold a number: leaving out frame_id is
    // allowed, but null is refused.
    const std::pair<const char*, Json> rows[] = {
        {"wrong type", {{"type", "context.upsert"}}},
        {"with channel id", {{"type", "context.clear"}, {"browser_channel_id", "chan-1"}}},
        {"frame without tab", {{"type", "context.clear"}, {"frame_id", 0}}},
        {"tab as text", {{"type", "context.clear"}, {"tab_id", "1"}}},
        {"frame null", {{"type", "context.clear"}, {"tab_id", 1}, {"frame_id", nullptr}}},
        {"not an object", Json("context.clear")},
    };
    RequesterBrowserContextTable table;
    ASSERT_EQ(table.upsert(upsertMessage(1, 0, "f"), kHelloDone), kAck);
    for (const auto& [label, message] : rows) {
        testing::LogCapture capture;
        EXPECT_EQ(table.clear(message, kHelloDone), kNack) << label;
        EXPECT_EQ(capture.lines(), std::vector<std::string>{diagnostic("context_clear_shape_rejected")}) << label;
        EXPECT_EQ(table.snapshot().size(), 1u) << label;
    }
    // Before a hello; an approved profile is not needed.
    EXPECT_EQ(table.clear({{"type", "context.clear"}}, RequesterBrowserContextOwner{}), kNack);
    // This clear succeeds with the profile missing, while an upsert from the same owner would be
    // refused. Contexts can therefore be removed without an approved profile but not added.
    EXPECT_EQ(table.clear({{"type", "context.clear"}}, RequesterBrowserContextOwner{"chan-1", std::nullopt}), kAck);
    EXPECT_TRUE(table.snapshot().empty());
}

}  // namespace
}  // namespace corvane
