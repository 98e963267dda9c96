/*
 * Checks how the browser actuator sends an authenticated request to the core, and two helpers
 * around it: one builds the request record, the other reads the result out of a reply. The first
 * case goes through the fixture's scripted core and compares what the actuator returns with what
 * the core received. The other two walk tables of inputs and need no core.
 */
#include <gtest/gtest.h>

#include "tests/actuator/browser_channel/browser_service_fixture.hpp"

namespace corvane {
namespace {

constexpr const char* kHelloPath = "/v1/machine-seed/browser-companion/hello";

using BrowserCoreRequest = testing::BrowserServiceTest;

TEST_F(BrowserCoreRequest, TheChannelOpensOneMachineSessionAndReusesIt) {
    auto actuator = localActuator();
    EXPECT_FALSE(actuator->machineSession().token.has_value());
    EXPECT_EQ(actuator->machineSession().expiresAtEpochMs, 0);

    core.script(Json{{"path", kHelloPath}, {"body", Json{{"seen", 1}}}});
    EXPECT_EQ(actuator->browserCoreRequest("POST", kHelloPath, Json::object(), Json{{"k", 1}}),
              (Json{{"authorized", true}, {"result", Json{{"seen", 1}}}}));
    const RequesterMachineSession session = actuator->machineSession();
    ASSERT_TRUE(session.token.has_value());
    EXPECT_GT(session.expiresAtEpochMs, clock.nowMilliseconds());

    core.script(Json{{"path", kHelloPath}, {"body", Json::object()}});
    actuator->browserCoreRequest("POST", kHelloPath);
    // Both calls must carry the token read after the first one, and the single session exchange
    // below shows that the second call did not open a session of its own.
    const std::vector<Json> requests = received(kHelloPath);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer " + *session.token);
    EXPECT_EQ(requests[1]["headers"]["authorization"], "Bearer " + *session.token);
    EXPECT_EQ(requests[0]["body"], (Json{{"k", 1}}));
    EXPECT_EQ(received("/v1/machine-seed/session-exchange").size(), 1u);
    EXPECT_EQ(actuator->machineSession().token, session.token);
}

TEST(BrowserCoreRequestRecord, NamesTheProfileAndActorOnlyOnceBothAreKnown) {
    const Json bare{{"capability", "browser"},
                    {"method", "POST"},
                    {"path", kHelloPath},
                    {"query", Json::object()},
                    {"body", nullptr}};
    // The two ids go in together or not at all: a profile without an actor, or an actor without a
    // profile, leaves the bare record. The channel id "c1" is in neither expected record.
    Json named = bare;
    named["client_profile_id"] = "browser_1";
    named["local_channel_actor_id"] = "actor-1";
    struct Case {
        RequesterBrowserChannelIdentity identity;
        Json expected;
    };
    for (const Case& c : std::vector<Case>{
             {{}, bare},
             {{"c1", "browser_1", std::nullopt}, bare},
             {{"c1", std::nullopt, "actor-1"}, bare},
             {{"c1", "browser_1", "actor-1"}, named},
         }) {
        EXPECT_EQ(browserCoreRequestRecord("POST", kHelloPath, Json::object(), std::nullopt, c.identity), c.expected);
    }
    EXPECT_EQ(browserCoreRequestRecord("GET", kHelloPath, Json{{"q", "1"}}, Json{{"k", 1}}, {})["body"], (Json{{"k", 1}}));
}

TEST(BrowserResult, OnlyAnObjectResultIsRead) {
    struct Case {
        Json reply;
        Json result;
    };
    // A missing, null, array or text result reads as an empty object, and so does a reply that is
    // itself an array.
    for (const Case& c : std::vector<Case>{
             {Json{{"authorized", true}, {"result", Json{{"a", 1}}}}, Json{{"a", 1}}},
             {Json{{"authorized", true}}, Json::object()},
             {Json{{"authorized", true}, {"result", nullptr}}, Json::object()},
             {Json{{"authorized", true}, {"result", Json::array({1})}}, Json::object()},
             {Json{{"authorized", true}, {"result", "text"}}, Json::object()},
             {Json::array(), Json::object()},
         }) {
        EXPECT_EQ(CorvaneBrowserActuator::browserResult(c.reply), c.result) << c.reply.dump();
    }
}

}  // namespace
}  // namespace corvane
