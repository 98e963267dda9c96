/*
 * Exercises how the channel registry picks one browser context for a destination hint, using
 * channels whose contexts come either from a real context table or from a fixed list. A test
 * registers channels, fills them with contexts, then resolves a hint and checks the outcome kind,
 * the chosen channel and destination, and the exact log lines. The registry and the log capture
 * are shared by the steps of one test; the fixture's resolve empties the capture first, so each
 * log expectation covers a single resolution. Lifetime of registered channels, concurrent use and
 * the process-wide instance are covered as well.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "actuator/browser_channel/browser_contexts.hpp"
#include "actuator/browser_channel/channel_registry.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

// A channel whose contexts come from the table a browser service keeps.
class TableChannel final : public RequesterBrowserChannel {
public:
    // Table channels share one profile, so tests tell them apart by channel id alone.
    explicit TableChannel(std::string id) : owner_{std::move(id), "profile-1"} {}

    // Page and frame get the same URL and origin even for an inner frame, so contexts differ only
    // in tab, frame id, form session and origin. The form session "no-password" doubles as a
    // switch: it makes loginCandidateAvailable false, while another value makes it true.
    void observe(int tab, int frame, const std::string& formSession, const std::string& origin = "https://example.com") {
        std::string url = origin + "/login";
        Json message{{"type", "context.upsert"},     {"browser_channel_id", *owner_.browserChannelID},
                     {"extension_version", "1"},     {"tab_id", tab},
                     {"window_id", 1},               {"frame_id", frame},
                     {"page_url", url},              {"frame_url", url},
                     {"top_level_origin", origin},   {"frame_origin", origin},
                     {"form_session_id", formSession},
                     {"field_summary", {{"loginCandidateAvailable", formSession != "no-password"}}},
                     {"last_seen_at_epoch_ms", 1}};
        // A refused upsert would leave the table without the context and make later expectations
        // fail for the wrong reason. The assertion returns from this method only, so the calling
        // test goes on.
        ASSERT_EQ(table_.upsert(message, owner_)["type"], "context_ack");
    }
    std::vector<Json> browserContextsSnapshot() const override { return table_.snapshot(); }

private:
    RequesterBrowserContextOwner owner_;
    RequesterBrowserContextTable table_;
};

// A channel with a context the worker could never have stored through the table.
class RawChannel final : public RequesterBrowserChannel {
public:
    // The list is handed out as given, with no upsert in between, which lets a test present blank
    // or missing fields.
    explicit RawChannel(std::vector<Json> contexts) : contexts_(std::move(contexts)) {}
    std::vector<Json> browserContextsSnapshot() const override { return contexts_; }

private:
    std::vector<Json> contexts_;
};

// Log lines are compared whole, so where a line carries a count the caller has to append "
// count=N" itself.
std::string registryLine(const std::string& check) { return "stage=browser_action_not_delivered check=" + check; }

using Kind = RequesterBrowserDestinationOutcome::Kind;

class ChannelRegistryTest : public ::testing::Test {
protected:
    // The caller and the registry share the channel, so a test can keep adding contexts after
    // registration.
    std::shared_ptr<TableChannel> channel(const std::string& id) {
        auto made = std::make_shared<TableChannel>(id);
        registry.registerChannel(made);
        return made;
    }
    RequesterBrowserDestinationOutcome resolve(const Json& hint, bool requiresLoginCandidate = false) {
        capture.clear();
        return registry.resolveDestination(hint, requiresLoginCandidate);
    }

    RequesterBrowserChannelRegistry registry;
    testing::LogCapture capture;
};

// Without a channel the answer is noChannel. One registered channel that holds no context turns it
// into notMatched with count=0, and the exclusion is empty because there was no context to
// exclude.
TEST_F(ChannelRegistryTest, NoChannelIsToldApartFromNoFit) {
    EXPECT_EQ(resolve({{"tab_id", 1}}).kind, Kind::noChannel);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{registryLine("channel_not_enrolled")});

    channel("chan-1");
    RequesterBrowserDestinationOutcome outcome = resolve({{"tab_id", 1}});
    EXPECT_EQ(outcome.kind, Kind::notMatched);
    EXPECT_EQ(outcome.exclusion, "");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{registryLine("destination_not_in_registry") + " count=0"});
}

// Both contexts have the hinted origin, so tab 2 alone decides. The channel is compared by
// pointer, and a plain match is expected to log nothing.
TEST_F(ChannelRegistryTest, OneFitIsMatchedWithItsChannelAndSignedDestination) {
    auto first = channel("chan-1");
    auto second = channel("chan-2");
    first->observe(1, 0, "f1");
    second->observe(2, 0, "f2");
    RequesterBrowserDestinationOutcome outcome = resolve({{"tab_id", 2}, {"origin", "https://example.com"}});
    ASSERT_EQ(outcome.kind, Kind::matched);
    EXPECT_EQ(outcome.channel, second);
    EXPECT_EQ(outcome.destination["target_kind"], "browser_profile");
    EXPECT_EQ(outcome.destination["browser_channel_id"], "chan-2");
    EXPECT_EQ(outcome.destination["form_session_id"], "f2");
    EXPECT_TRUE(capture.lines().empty());
}

// Frames 0 and 4 of tab 1 both fit the hint, which is why count=2 is logged, and frame 0 wins as
// the only top-level one.
TEST_F(ChannelRegistryTest, ASingleTopLevelFrameIsPreferred) {
    auto browser = channel("chan-1");
    browser->observe(1, 0, "top");
    browser->observe(1, 4, "inner");
    RequesterBrowserDestinationOutcome outcome = resolve({{"tab_id", 1}});
    ASSERT_EQ(outcome.kind, Kind::matched);
    EXPECT_EQ(outcome.destination["form_session_id"], "top");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{registryLine("destination_top_level_frame_preferred") + " count=2"});
}

// Three contexts fit tab 1: frames 0 and 3 of chan-1 and frame 0 of chan-2. Two of them are
// top-level, so the preference for a single top-level frame cannot settle it, and no channel is
// returned. The context in tab 9 accounts for the mismatch line.
TEST_F(ChannelRegistryTest, SeveralTopLevelFitsAreAmbiguousWhateverTheChannel) {
    auto first = channel("chan-1");
    first->observe(1, 0, "a");
    first->observe(1, 3, "inner");
    auto second = channel("chan-2");
    second->observe(1, 0, "b");
    second->observe(9, 0, "elsewhere");
    RequesterBrowserDestinationOutcome outcome = resolve({{"tab_id", 1}});
    EXPECT_EQ(outcome.kind, Kind::ambiguous);
    EXPECT_FALSE(outcome.channel);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{registryLine("destination_ambiguous") + " count=3",
                                                          registryLine("hint_frame_ids_mismatch")}));
}

TEST_F(ChannelRegistryTest, NoFitAnswersThePrimaryExclusionAndLogsEveryExclusionInOrder) {
    auto browser = channel("chan-1");
    browser->observe(1, 0, "no-password");
    browser->observe(2, 0, "f", "https://example.org");
    // The first context lacks nothing but a usable form session, which is a single space. The
    // second has only a channel and a tab.
    auto incomplete = std::make_shared<RawChannel>(std::vector<Json>{
        {{"browser_channel_id", "chan-3"}, {"form_session_id", " "}, {"tab_id", 5}, {"window_id", 1}, {"frame_id", 0},
         {"top_level_origin", "https://example.com"}, {"frame_origin", "https://example.com"},
         {"page_url", "https://example.com/"}, {"frame_url", "https://example.com/"},
         {"field_summary", {{"loginCandidateAvailable", true}}}},
        {{"browser_channel_id", "chan-9"}, {"tab_id", 5}}});
    registry.registerChannel(incomplete);

    // An untargeted hint: the origin mismatch says nothing about the caller's page, the missing
    // password field on its origin does.
    RequesterBrowserDestinationOutcome outcome =
        resolve({{"origin", "https://example.com"}, {"browser_channel_id", ""}}, true);
    EXPECT_EQ(outcome.kind, Kind::notMatched);
    EXPECT_EQ(outcome.exclusion, "hint_no_login_candidate");
    // The count covers the contexts of both channels, two from the table and two from the raw
    // list.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{registryLine("destination_not_in_registry") + " count=4",
                                                          registryLine("destination_fields_incomplete"),
                                                          registryLine("hint_no_login_candidate"),
                                                          registryLine("hint_origin_mismatch")}));

    // The incomplete fit is logged but never the answer.
    outcome = resolve({{"tab_id", 5}, {"browser_channel_id", "chan-3"}});
    EXPECT_EQ(outcome.kind, Kind::notMatched);
    EXPECT_EQ(outcome.exclusion, "");
    // Three contexts belong to channels other than chan-3, yet one mismatch line is expected: a
    // reason is logged once per resolution, not once per context. The two chan-1 contexts also sit
    // in other tabs, but only their channel mismatch is reported.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{registryLine("destination_not_in_registry") + " count=4",
                                                          registryLine("destination_fields_incomplete"),
                                                          registryLine("hint_channel_mismatch")}));
}

TEST_F(ChannelRegistryTest, RegistrationKeepsOneEntryPerChannelAndKeepsItAlive) {
    auto browser = std::make_shared<TableChannel>("chan-1");
    std::weak_ptr<TableChannel> watch = browser;
    registry.registerChannel(browser);
    registry.registerChannel(browser);
    ASSERT_EQ(registry.live().size(), 1u);
    browser->observe(1, 0, "f");
    const RequesterBrowserChannel* identity = browser.get();
    // From here on the registry holds the only lasting reference, so the weak pointer shows
    // whether the registry keeps the channel alive.
    browser.reset();
    EXPECT_FALSE(watch.expired());
    // The outcome is a temporary on purpose of the later check: it refers to the channel, and a
    // stored one would keep the channel alive past its removal.
    EXPECT_EQ(resolve({{"tab_id", 1}}).kind, Kind::matched);

    registry.unregisterChannel(identity);
    // The channel is already destroyed here, so unregistering may compare the address but must not
    // dereference it.
    registry.unregisterChannel(identity);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(registry.live().empty());
}

// The writer adds contexts in tabs 100 to 199 and keeps registering and removing an empty channel,
// while this thread resolves tab 1. That tab has one fit throughout, so every one of the 200
// resolutions must give the same channel.
TEST_F(ChannelRegistryTest, ResolutionsRunAlongsideRegistrationAndUpserts) {
    auto browser = channel("chan-1");
    browser->observe(1, 0, "f");
    std::thread writer([&] {
        // Fewer than the context limit, so no eviction touches the one fit.
        for (int i = 0; i < 100; ++i) {
            browser->observe(100 + i, 2, "g");
            auto other = std::make_shared<TableChannel>("chan-x");
            registry.registerChannel(other);
            registry.unregisterChannel(other.get());
        }
    });
    for (int i = 0; i < 200; ++i) {
        RequesterBrowserDestinationOutcome outcome = registry.resolveDestination({{"tab_id", 1}});
        ASSERT_EQ(outcome.kind, Kind::matched);
        ASSERT_EQ(outcome.channel, browser);
    }
    writer.join();
}

TEST(ChannelRegistryShared, IsOneRegistryForTheProcess) {
    EXPECT_EQ(&RequesterBrowserChannelRegistry::shared(), &RequesterBrowserChannelRegistry::shared());
}

}  // namespace
}  // namespace corvane
