#include <gtest/gtest.h>

#include <future>

#include "controller/actuator_connection.hpp"
#include "common/request_outcome_unknown.hpp"
#include "controller/controller_error.hpp"
#include "tests/support/actuator_stand_in.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::controller {
namespace {

using testing::ActuatorStandIn;
using testing::StandInAnswer;

// Only the path varies between tests. The payload holds a fraction and a boolean, with its keys
// out of order for neither type to be lost unseen when the relayed request is compared.
Json intentRequest(const std::string& path) {
    return Json{{"version", 1},
                {"interface", "mcp_request"},
                {"request",
                 {{"method", "POST"},
                  {"path", path},
                  {"query", Json::object()},
                  {"payload", {{"b", 1.5}, {"a", true}}},
                  {"client_profile_id", "profile-1"},
                  {"local_channel_actor_id", "actor-1"}}}};
}

Json ping() { return Json{{"version", 1}, {"interface", "ping"}}; }

class ActuatorConnectionTest : public ::testing::Test {
protected:
    testing::TemporaryHome home;
    ActuatorStandIn standIn;
    ActuatorConnection connection;
};

TEST_F(ActuatorConnectionTest, RefusesMalformedRequestsBeforeSendingAnything) {
    Json extraPingKey = ping();
    extraPingKey["request"] = Json::object();
    Json extraIntentKey = intentRequest("/v1/services");
    extraIntentKey["trace"] = "x";
    // This keeps three keys but swaps "request" for "other", so counting keys is not enough to
    // refuse it.
    Json missingIntent = Json{{"version", 1}, {"interface", "mcp_request"}, {"other", Json::object()}};
    struct Case {
        const char* name;
        Json request;
        std::string_view error;
    };
    const Case cases[] = {
        {"version as text", Json{{"version", "1"}, {"interface", "ping"}}, kInterfaceUnsupported},
        {"version 2", Json{{"version", 2}, {"interface", "ping"}}, kInterfaceUnsupported},
        {"version 0.99", Json{{"version", 0.99}, {"interface", "ping"}}, kInterfaceUnsupported},
        {"version false", Json{{"version", false}, {"interface", "ping"}}, kInterfaceUnsupported},
        {"version missing", Json{{"interface", "ping"}}, kInterfaceUnsupported},
        // The version is examined before the interface.
        {"version bad, interface unknown", Json{{"version", 3}, {"interface", "other"}}, kInterfaceUnsupported},
        {"interface unknown", Json{{"version", 1}, {"interface", "status"}}, kInterfaceUnsupported},
        {"interface missing", Json{{"version", 1}, {"request", Json::object()}}, kInterfaceUnsupported},
        {"interface not text", Json{{"version", 1}, {"interface", 1}}, kInterfaceUnsupported},
        {"ping with an extra key", extraPingKey, kPingMalformed},
        {"intent with an extra key", extraIntentKey, kRequestMalformed},
        {"intent missing", missingIntent, kRequestMalformed},
        {"intent as text", Json{{"version", 1}, {"interface", "mcp_request"}, {"request", "GET /"}}, kRequestMalformed},
        {"intent as array", Json{{"version", 1}, {"interface", "mcp_request"}, {"request", Json::array()}},
         kRequestMalformed},
    };
    for (const Case& c : cases) EXPECT_EQ(connection.send(c.request), controllerError(c.error)) << c.name;
    EXPECT_TRUE(standIn.calls().empty());
}

TEST_F(ActuatorConnectionTest, RelaysPingsAndIntentsUnchanged) {
    EXPECT_EQ(connection.send(ping()), testing::standInStatus());
    // 1.0, 1.9 and true all read as version 1.
    for (const Json& version : {Json(1.0), Json(1.9), Json(true)}) {
        // The fraction is cut off, not rounded: 1.9 reads as 1, while 0.99 in the refusal test
        // reads as 0. In the same way true counts as 1 and false as 0.
        EXPECT_EQ(connection.send(Json{{"version", version}, {"interface", "ping"}}), testing::standInStatus());
    }

    Json reply{{"authorized", true}, {"result", {{"services", Json::array({"a", "b"})}}}};
    standIn.script("submitMCPIntent:withReply:", StandInAnswer::replyWith(reply));
    Json request = intentRequest(" /v1/services ");
    EXPECT_EQ(connection.send(request), reply);

    std::vector<testing::StandInCall> calls = standIn.calls();
    // One plain ping, three pings with other versions and one intent make five, so the intent is
    // at index 4.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].selector, "pingWithReply:");
    EXPECT_FALSE(calls[0].argument.has_value());
    EXPECT_EQ(calls[4].selector, "submitMCPIntent:withReply:");
    // The untrimmed path, the double and every key exactly as the agent wrote them.
    EXPECT_EQ(calls[4].argument, request["request"]);
    // Comparing the written text as well catches a number whose type changed but whose value still
    // compares equal.
    EXPECT_EQ(writeJSON(*calls[4].argument), writeJSON(request["request"]));
    // One connection serves every call.
    EXPECT_EQ(calls[4].connection, 1);
}

TEST(ActuatorConnectionWait, BrowserSecretActionsGetTheLongWaitWhateverTheSpacing) {
    // The actuator's own limits (40 s of exchanges with the core; 80 s with a browser's outcome),
    // and 5 s more; a ping, answered without the core, 15 s.
    EXPECT_EQ(replyWaitMilliseconds(ping()), 15'000);
    EXPECT_EQ(replyWaitMilliseconds(intentRequest("/v1/services")), 45'000);
    EXPECT_EQ(replyWaitMilliseconds(intentRequest("/v1/vault/secret-actions/browser-password")), 85'000);
    // Whitespace around the path, line breaks and tabs included, is ignored when the wait is
    // chosen.
    EXPECT_EQ(replyWaitMilliseconds(intentRequest(" \n/v1/vault/secret-actions/browser-capture-secret\t")), 85'000);
    // The path has to match whole; a further segment after a browser action falls back to the
    // ordinary intent wait.
    EXPECT_EQ(replyWaitMilliseconds(intentRequest("/v1/vault/secret-actions/browser-password/x")), 45'000);
    // A path that is not text reads as empty instead of throwing.
    EXPECT_EQ(trimmedRequestPath(Json{{"request", {{"path", 5}}}}), "");
}

// Adds a clock that moves only when a test advances it, so waits of up to 85 seconds are tested
// without spending that time.
class ActuatorConnectionTimeoutTest : public ActuatorConnectionTest {
protected:
    testing::InstalledManualClock clock;

    // Sends on another thread and moves the clock to just before, then to, the limit.
    void expectTimeOutAfter(const Json& request, std::int64_t limitMilliseconds) {
        standIn.script(request.contains("request") ? "submitMCPIntent:withReply:" : "pingWithReply:",
                       StandInAnswer::silence());
        std::size_t callsBefore = standIn.calls().size();
        auto reply = std::async(std::launch::async, [&] { return connection.send(request); });
        // Both conditions are needed. If the clock moved before the sender was waiting on it, the
        // limit would be counted from the later time and the steps below would fall short of it.
        ASSERT_TRUE(testing::eventually([&] { return standIn.calls().size() > callsBefore && clock->waiterCount() > 0; }));
        clock->advanceMilliseconds(limitMilliseconds - 1);
        // For a ping the clock now stands at 14,999 of 15,000 ms. The reply is watched for a
        // while, since a single look could miss one that is about to arrive.
        EXPECT_TRUE(testing::staysFalse(
            [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        clock->advanceMilliseconds(1);
        // An intent the actuator was given may be on its way to the core: never a plain failure.
        EXPECT_EQ(reply.get(), request.contains("request") ? requestOutcomeUnknownReply(kIntentActuatorResponseTimedOut)
                                                           : controllerError(kActuatorResponseTimedOut));
    }
};

TEST_F(ActuatorConnectionTimeoutTest, ASilentActuatorTimesOutAtTheRequestsLimitAndTheNextCallWorks) {
    expectTimeOutAfter(ping(), 15'000);
    expectTimeOutAfter(intentRequest("/v1/services"), 45'000);
    expectTimeOutAfter(intentRequest(" /v1/vault/secret-actions/browser-password "), 85'000);
    // A timeout must not leave the connection unusable or let a late state spill into the next
    // request.
    EXPECT_EQ(connection.send(ping()), testing::standInStatus());
}

TEST_F(ActuatorConnectionTest, AReplyThatIsNotADictionaryIsMalformedAndTheConnectionStays) {
    // The list holds the same word and value as a grant, so only its type marks it as malformed.
    standIn.script("submitMCPIntent:withReply:", StandInAnswer::replyWith(Json::array({"authorized", true})));
    // The actuator did receive this intent, so an unreadable answer gives an unknown outcome and
    // not a plain failure.
    EXPECT_EQ(connection.send(intentRequest("/v1/services")), requestOutcomeUnknownReply(kIntentActuatorResponseMalformed));
    EXPECT_EQ(connection.send(ping()), testing::standInStatus());
    EXPECT_EQ(standIn.calls().back().connection, 1);
}

TEST_F(ActuatorConnectionTest, ConnectsAgainOnlyAfterAnAcceptedConnectionWasDropped) {
    // A drop is reported to the caller and the request is not sent again; the three recorded calls
    // below confirm that there was no silent retry.
    standIn.script("pingWithReply:", StandInAnswer::dropConnection());
    EXPECT_EQ(connection.send(ping()), controllerError(kActuatorConnectionFailed));
    // An intent dropped with its connection may have been carried on to the core, and its text says
    // so as its reason code does: an agent reading only the text tells it from a plain failure.
    standIn.script("submitMCPIntent:withReply:", StandInAnswer::dropConnection());
    EXPECT_EQ(connection.send(intentRequest("/v1/services")),
              (Json{{"authorized", false},
                    {"error", "the core may have taken this request: the requester actuator connection failed before "
                              "its answer"},
                    {"reason_code", "core_may_have_taken_request"},
                    {"retryable", false}}));
    EXPECT_EQ(connection.send(ping()), testing::standInStatus());
    std::vector<testing::StandInCall> calls = standIn.calls();
    ASSERT_EQ(calls.size(), 3u);
    // Connections are numbered from 1. The dropped ping used the first and the dropped intent the
    // second, so this ping arrived on the third.
    EXPECT_EQ(calls[2].connection, 3);

    standIn.stop();
    EXPECT_EQ(connection.send(ping()), controllerError(kActuatorConnectionFailed));
    EXPECT_EQ(connection.send(intentRequest("/v1/services")), controllerError(kActuatorConnectionFailed));
}

TEST(ActuatorConnectionAbsent, NothingListeningIsAConnectionFailureOnEveryCall) {
    testing::TemporaryHome home;
    ActuatorConnection connection;
    EXPECT_EQ(connection.send(ping()), controllerError(kActuatorConnectionFailed));
    EXPECT_EQ(connection.send(ping()), controllerError(kActuatorConnectionFailed));
}

}  // namespace
}  // namespace corvane::controller
