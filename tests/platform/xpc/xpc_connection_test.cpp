#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "platform/clock/manual_clock.hpp"
#include "platform/corvane_error.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/xpc_error.hpp"
#include "tests/platform/xpc/xpc_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace corvane::xpc::testing {
namespace {

using corvane::testing::eventually;
using corvane::testing::staysFalse;

const Json kRefusal{{"authorized", false}, {"error", "requester actuator did not respond"}};

using CallsInFlight = ToyServiceTest;

TEST_F(CallsInFlight, TenCallsAnsweredOutOfOrderReachTheirOwnCallers) {
    auto client = connect();
    std::vector<WaitedReply> results(10);
    std::vector<std::thread> callers;
    for (int i = 0; i < 10; ++i) {
        callers.emplace_back([&, i] {
            results[static_cast<std::size_t>(i)] =
                client->sendAndWait("park:withReply:", Json{{"n", i}}, kRefusal, generousDeadline());
        });
    }
    ASSERT_TRUE(eventually([&] { return state_->parkedCount() == 10; }));
    // Answered from another thread, in an order unrelated to arrival; each answer names the
    // call it belongs to.
    std::thread answerer([&] {
        for (std::size_t index : {7u, 2u, 9u, 0u, 5u, 1u, 8u, 3u, 6u, 4u}) {
            ToyState::Parked parked = state_->parkedAt(index);
            parked.reply.reply(Json{{"authorized", true}, {"n", parked.argument["n"]}});
        }
    });
    answerer.join();
    for (std::thread& caller : callers) caller.join();
    for (int i = 0; i < 10; ++i) {
        const WaitedReply& result = results[static_cast<std::size_t>(i)];
        EXPECT_TRUE(result.answered) << i;
        EXPECT_FALSE(result.error) << i;
        EXPECT_EQ(result.reply, (Json{{"authorized", true}, {"n", i}})) << i;
    }
}

TEST_F(CallsInFlight, AParkedReplyKeptForMinutesArrivesFromAnotherThread) {
    auto clock = std::make_shared<ManualClock>();
    installClock(clock);
    auto client = connect();
    WaitedReply parkedResult;
    std::thread parker([&] {
        parkedResult = client->sendAndWait("park:withReply:", Json{{"browser_channel_id", "c1"}}, kRefusal, kNoDeadline);
    });
    ASSERT_TRUE(eventually([&] { return state_->parkedCount() == 1; }));

    clock->advanceMilliseconds(12 * 60 * 1000);
    // The connection keeps serving other calls while the park waits.
    WaitedReply echo = client->sendAndWait("echo:withReply:", Json{{"k", "v"}}, kRefusal,
                                           steadyDeadlineAfterMilliseconds(40'000));
    EXPECT_TRUE(echo.answered);
    EXPECT_EQ(echo.reply["echo"], (Json{{"k", "v"}}));
    clock->advanceMilliseconds(5 * 60 * 1000);

    bool sent = false;
    std::thread([&] { sent = state_->parkedAt(0).reply.reply(Json{{"authorized", true}, {"job", "j1"}}); }).join();
    EXPECT_TRUE(sent);
    parker.join();
    EXPECT_TRUE(parkedResult.answered);
    EXPECT_EQ(parkedResult.reply, (Json{{"authorized", true}, {"job", "j1"}}));
}

TEST_F(CallsInFlight, AHandleAnswersOnceWhoeverRacesToAnswerIt) {
    auto client = connect();
    WaitedReply result;
    std::thread caller([&] { result = client->sendAndWait("park:withReply:", Json::object(), kRefusal, generousDeadline()); });
    ASSERT_TRUE(eventually([&] { return state_->parkedCount() == 1; }));
    ReplyHandle handle = state_->parkedAt(0).reply;

    std::atomic<int> sent{0};
    std::vector<std::thread> answerers;
    for (int i = 0; i < 8; ++i) {
        answerers.emplace_back([handle, i, &sent] {
            if (handle.reply(Json{{"authorized", true}, {"answerer", i}})) ++sent;
        });
    }
    for (std::thread& answerer : answerers) answerer.join();
    caller.join();
    EXPECT_EQ(sent, 1);
    EXPECT_TRUE(handle.isAnswered());
    EXPECT_FALSE(handle.reply(Json{{"authorized", true}, {"answerer", "late"}}));
    ASSERT_TRUE(result.answered);
    EXPECT_TRUE(result.reply.contains("answerer"));

    // No second frame went out for that call: the next call gets its own answer.
    WaitedReply next = client->sendAndWait("echo:withReply:", Json{{"after", true}}, kRefusal, generousDeadline());
    EXPECT_EQ(next.reply["echo"], (Json{{"after", true}}));
}

TEST_F(CallsInFlight, ASilentServerYieldsThePrefilledRefusalAtTheTimeOut) {
    auto clock = std::make_shared<ManualClock>();
    installClock(clock);
    auto client = connect();
    std::atomic<bool> done{false};
    WaitedReply result;
    std::thread caller([&] {
        result = client->sendAndWait("park:withReply:", Json::object(), kRefusal, steadyDeadlineAfterMilliseconds(15'000));
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return state_->parkedCount() == 1 && clock->waiterCount() == 1; }));
    clock->advanceMilliseconds(14'999);
    EXPECT_TRUE(staysFalse([&] { return done.load(); }));
    clock->advanceMilliseconds(1);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    caller.join();
    EXPECT_FALSE(result.answered);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.reply, kRefusal);

    // A reply after the time-out lands in the abandoned box; the connection goes on.
    EXPECT_TRUE(state_->parkedAt(0).reply.reply(Json{{"authorized", true}}));
    WaitedReply next = client->sendAndWait("pingWithReply:", std::nullopt, kRefusal, steadyDeadlineAfterMilliseconds(15'000));
    EXPECT_EQ(next.reply, (Json{{"authorized", true}, {"type", "pong"}}));
}

TEST_F(CallsInFlight, ValuesKeepTheirTypesEndToEnd) {
    auto client = connect();
    Json argument = {
        {"bool", true},
        {"int", 1},
        {"double", 1.0},
        {"fraction", 0.1},
        {"smallest", std::numeric_limits<std::int64_t>::min()},
        {"largest", std::numeric_limits<std::uint64_t>::max()},
        {"large double", 1e300},
        {"null", nullptr},
        {"text", "caf\u00e9 / \"quoted\" \u2603"},
        {"array", Json::array({1, 1.5, false, "1"})},
        {"nested", {{"zero", 0}, {"zero double", 0.0}}},
    };
    WaitedReply result = client->sendAndWait("echo:withReply:", argument, kRefusal, generousDeadline());
    ASSERT_TRUE(result.answered);
    // Compared as text: the value comparison would call 1 and 1.0 equal.
    EXPECT_EQ(result.reply["echo"].dump(), argument.dump());
    EXPECT_TRUE(result.reply["echo"]["double"].is_number_float());
    EXPECT_TRUE(result.reply["echo"]["int"].is_number_integer());
    EXPECT_TRUE(result.reply["echo"]["bool"].is_boolean());
}

TEST(ReplyFrames, AreTheBytesOfTheReplyEnvelope) {
    const Json reply = {{"double", 1.0},
                        {"text", "caf\u00e9 / \"quoted\" \u2603"},
                        {"nested", {{"a", Json::array({1, -0.5, nullptr})}, {"id", "inner"}}}};
    for (std::int64_t id : {std::int64_t{0}, std::int64_t{7}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max()}) {
        for (const Json& value : {Json::object(), reply}) {
            EXPECT_EQ(encodeReplyFrame(id, value), encodeFrame(Json{{"id", id}, {"reply", value}})) << id;
        }
    }
    // The library's own compact text, which the programs' earlier builds wrote and read.
    const Json spelled = {{"doubles", Json::array({1.0, -0.5, 0.1, 1e300, 5e-324, -0.0, 123456789012.0})},
                          {"controls", std::string("\0\x01\x1f\x7f\b\t\n\f\r\"\\/", 12)},
                          {"numbers", Json::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()})}};
    EXPECT_EQ(encodeFrame(spelled).substr(kXpcFrameHeaderBytes), spelled.dump());
    // Refused as the envelope is refused.
    const Json notUtf8 = {{"text", std::string("\xff")}};
    EXPECT_THROW(encodeReplyFrame(1, notUtf8), CorvaneError);
    EXPECT_THROW(encodeReplyFrame(1, Json{{"big", std::string(kXpcMaximumFrameBytes, 'x')}}), CorvaneError);
}

TEST_F(CallsInFlight, CallsThatDoNotFitTheInterfaceGetReplyInvalidAndTheConnectionStays) {
    struct Case {
        const char* name;
        const char* method;
        std::optional<Json> argument;
    };
    const Case cases[] = {
        {"unknown method", "doesNotExist:withReply:", Json::object()},
        {"argument to a method that takes none", "pingWithReply:", Json::object()},
        {"no argument for a method that takes one", "echo:withReply:", std::nullopt},
        {"argument that is not a dictionary", "echo:withReply:", Json::array({1})},
    };
    auto client = connect();
    for (const Case& c : cases) {
        WaitedReply result = client->sendAndWait(c.method, c.argument, kRefusal, generousDeadline());
        ASSERT_TRUE(result.error) << c.name;
        EXPECT_TRUE(result.error->is(kXpcConnectionErrorDomain, kXpcReplyInvalid)) << c.name;
        EXPECT_EQ(result.reply, kRefusal) << c.name;
    }
    EXPECT_EQ(client->sendAndWait("pingWithReply:", std::nullopt, kRefusal, generousDeadline()).reply["type"], "pong");
}

TEST_F(CallsInFlight, AReplyAboveTheCapReachesTheCallerAsReplyInvalid) {
    auto client = connect();
    WaitedReply result = client->sendAndWait("huge:withReply:", Json::object(), kRefusal, generousDeadline());
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->is(kXpcConnectionErrorDomain, kXpcReplyInvalid));
    // The handle tells its answerer that the reply it gave did not go out.
    ASSERT_TRUE(eventually([&] { return !state_->recorded().empty(); }));
    EXPECT_EQ(state_->recorded(), std::vector<std::string>{"huge-reply-not-sent"});
    EXPECT_EQ(client->sendAndWait("pingWithReply:", std::nullopt, kRefusal, generousDeadline()).reply["type"], "pong");
}

using Invalidation = ToyServiceTest;

TEST_F(Invalidation, RunsOnceAfterTheRunningHandlerAndDropsQueuedCalls) {
    auto client = connect();
    std::atomic<int> errors{0};
    std::atomic<int> replies{0};
    std::atomic<int> invalidErrors{0};
    auto onReply = [&](const Json&) { ++replies; };
    auto onError = [&](const CorvaneError& error) {
        ++errors;
        if (error.is(kXpcConnectionErrorDomain, kXpcConnectionInvalid)) ++invalidErrors;
    };
    client->send("park:withReply:", Json::object(), onReply, onError);
    client->send("block:withReply:", Json::object(), onReply, onError);
    client->send("echo:withReply:", Json::object(), onReply, onError);
    client->send("echo:withReply:", Json::object(), onReply, onError);
    ASSERT_TRUE(eventually([&] {
        auto events = state_->recorded();
        return !events.empty() && events.back() == "block-start";
    }));

    client.reset();
    // Each outstanding call got its error exactly once, as the connection closed.
    EXPECT_EQ(errors, 4);
    EXPECT_EQ(invalidErrors, 4);
    EXPECT_EQ(replies, 0);
    EXPECT_TRUE(staysFalse([&] { return state_->invalidations > 0; }));

    state_->release.countDown();
    ASSERT_TRUE(eventually([&] { return state_->invalidations == 1; }));
    EXPECT_TRUE(eventually([&] { return listener_->connectionCount() == 0; }));
    EXPECT_EQ(state_->recorded(),
              (std::vector<std::string>{"block-start", "block-end", "block-reply-dropped", "invalidated"}));
    EXPECT_EQ(state_->invalidationsOffExecutor, 0);

    // A reply kept past the end goes nowhere and harms nothing.
    EXPECT_FALSE(state_->parkedAt(0).reply.reply(Json{{"authorized", true}}));
    EXPECT_TRUE(staysFalse([&] { return state_->invalidations > 1; }));
}

TEST_F(Invalidation, AKeptReplyHandleKnowsWhenItsConnectionEnded) {
    EXPECT_TRUE(ReplyHandle().connectionEnded());
    auto client = connect();
    client->send("park:withReply:", Json::object(), nullptr, nullptr);
    ASSERT_TRUE(eventually([&] { return state_->parkedCount() == 1; }));
    ReplyHandle kept = state_->parkedAt(0).reply;
    EXPECT_FALSE(kept.connectionEnded());
    client.reset();
    EXPECT_TRUE(eventually([&] { return kept.connectionEnded(); }));
}

TEST_F(Invalidation, AServerSideInvalidationEndsTheCallsAsInterrupted) {
    auto client = connect();
    WaitedReply result;
    std::thread caller([&] { result = client->sendAndWait("park:withReply:", Json::object(), kRefusal, generousDeadline()); });
    ASSERT_TRUE(eventually([&] { return state_->parkedCount() == 1; }));
    listener_->stop();
    caller.join();
    EXPECT_EQ(state_->invalidations, 1);
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->is(kXpcConnectionErrorDomain, kXpcConnectionInterrupted));
    EXPECT_FALSE(state_->parkedAt(0).reply.reply(Json{{"authorized", true}}));
}

using Executors = ToyServiceTest;

TEST_F(Executors, AConnectionWaitingForAnotherDoesNotStallIt) {
    // The controller's executor waits for a latch that the browser worker's executor opens:
    // with one shared thread this would never finish.
    auto waiting = connect();
    auto signalling = connect();
    WaitedReply waited;
    std::thread waiter([&] { waited = waiting->sendAndWait("waitForSignal:withReply:", Json::object(), kRefusal, generousDeadline()); });
    ASSERT_TRUE(eventually([&] {
        auto events = state_->recorded();
        return !events.empty() && events.back() == "waiting";
    }));
    WaitedReply echo = signalling->sendAndWait("echo:withReply:", Json{{"x", 1}}, kRefusal, generousDeadline());
    EXPECT_TRUE(echo.answered);
    WaitedReply signalled = signalling->sendAndWait("signal:withReply:", Json::object(), kRefusal, generousDeadline());
    EXPECT_TRUE(signalled.answered);
    waiter.join();
    EXPECT_EQ(waited.reply, (Json{{"authorized", true}, {"signalled", true}}));
}

TEST_F(Executors, CallsOfOneConnectionRunOneAtATimeInArrivalOrder) {
    auto client = connect();
    std::vector<WaitedReply> results(3);
    client->send("block:withReply:", Json::object(), nullptr, nullptr);
    ASSERT_TRUE(eventually([&] { return !state_->recorded().empty(); }));
    std::atomic<int> answered{0};
    for (int i = 0; i < 3; ++i) client->send("echo:withReply:", Json{{"i", i}}, [&](const Json&) { ++answered; }, nullptr);
    EXPECT_TRUE(staysFalse([&] { return answered > 0; }));
    state_->release.countDown();
    ASSERT_TRUE(eventually([&] { return answered == 3; }));
    EXPECT_EQ(state_->recorded(),
              (std::vector<std::string>{"block-start", "block-end", "block-replied", "echo 0", "echo 1", "echo 2"}));
}

}  // namespace
}  // namespace corvane::xpc::testing
