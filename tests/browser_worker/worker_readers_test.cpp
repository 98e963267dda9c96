/*
 * Pins down the small decisions the browser worker makes on JSON and errors: how a field is read
 * as text, which check names are kept, how an error carries its stage, which stage a browser
 * result gets, and which observed context answers a destination. The larger tests are tables whose
 * rows pair an input with its expected answer, and a loop runs the rows and prints the failing
 * one. The tests share no state, so a new rule usually needs only a new row.
 */
#include <gtest/gtest.h>

#include "browser_worker/action_completion.hpp"
#include "browser_worker/field_readers.hpp"
#include "browser_worker/parked_action.hpp"
#include "browser_worker/worker_error.hpp"
#include "tests/support/browser_action_kit.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane::browser_worker {
namespace {

TEST(WorkerFieldReaders, TextTrimsStringsAndEmptiesEverythingElse) {
    EXPECT_EQ(text(Json(" login\n")), "login");
    // The no-break space and the line separator lie outside ASCII, so a trim that knew only ASCII
    // whitespace would leave them in.
    EXPECT_EQ(text(Json("\u00a0x\u2028")), "x");
    // Other types are not converted: 1 gives "" rather than "1", so a caller cannot tell a wrong
    // type from an empty string.
    for (const Json& other : {Json(1), Json(true), Json(nullptr), Json::object(), Json::array({"a"})}) {
        EXPECT_EQ(text(other), "") << other.dump();
    }
    EXPECT_EQ(text(Json{{"type", " hello "}}, "type"), "hello");
    EXPECT_EQ(text(Json{{"type", " hello "}}, "missing"), "");
}

// Length is bounded at both ends: empty is refused, 64 is kept and 65 is refused. Both long rows
// are ASCII, so they do not settle whether bytes or characters are counted.
TEST(WorkerFieldReaders, AllowlistedChecks) {
    struct Case {
        Json value;
        bool kept;
    } cases[] = {
        {"browser_action_not_delivered", true},
        {"step_\u0663\u00bd", true},  // an Arabic-Indic digit and a vulgar fraction are numbers
        {std::string(64, 'a'), true},
        {"", false},
        {std::string(65, 'a'), false},
        {"Upper", false},
        {"with-dash", false},
        {"with.dot", false},
        {"caf\u00e9", false},
        {42, false},
    };
    for (const Case& c : cases) {
        std::optional<std::string> kept = corvaneAllowlistedCheck(c.value);
        EXPECT_EQ(kept.has_value(), c.kept) << c.value.dump();
        // EXPECT_EQ does not stop the test, and refused rows hold no value, so the optional is
        // checked before it is read.
        if (kept) {
            EXPECT_EQ(*kept, c.value.get<std::string>());
        }
    }
}

TEST(WorkerErrors, CarryTheirStageAndLogTheirCheck) {
    // The capture has to exist before the error is made, because making the error is what writes
    // the line.
    testing::LogCapture log;
    CorvaneError error = corvaneWorkerFailure(BrowserWorkerErrorCode::actuatorCallRefused,
                                              CorvaneFailureStage::browserNotAdmitted, "worker_actuator_reply_timeout");
    EXPECT_EQ(error.domain(), "CorvaneBrowserWorker");
    EXPECT_EQ(error.code(), 4);
    EXPECT_EQ(failureStageOf(error), "browser_not_admitted");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"stage=browser_not_admitted check=worker_actuator_reply_timeout"});
    // The same stage text under another domain and code yields no stage.
    EXPECT_EQ(failureStageOf(CorvaneError("CorvaneJSON", 2, "browser_not_admitted")), "");
}

TEST(BrowserResultStage, MapsStatusActionAndRelayedStage) {
    struct Case {
        const char* action;
        const char* status;
        // A recognised failure stage here overrides the one derived from action and status: login
        // with completed gives delivered, but with "blocked" relayed it gives blocked.
        Json relayed;
        const char* stage;
    } cases[] = {
        {"login", "filled", nullptr, "delivered"},
        {"login", "completed", nullptr, "delivered"},
        {"change_password", "completed", nullptr, "completed"},
        {"generate_password", "filled", nullptr, "page_refused"},
        {"login", "target_mismatch", nullptr, "page_changed"},
        {"login", "other", nullptr, "page_refused"},
        {"login", "completed", "blocked", "blocked"},
        // Success is never taken from the extension's word, and only an exact stage counts.
        {"login", "other", "delivered", "page_refused"},
        {"change_password", "completed", "nothing_to_capture", "completed"},
        {"login", "completed", " blocked", "delivered"},
        {"login", "completed", "made_up", "delivered"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(browserResultStage(c.action, c.status, c.relayed), c.stage)
            << c.action << " " << c.status << " " << c.relayed.dump();
    }
}

TEST(DestinationMatch, EveryNamedFieldMustHoldTheSameJSONValue) {
    const Json destination = testing::sampleDestination();
    const Json context = testing::sampleContextFor(destination);
    // Both helpers take the value by copy, so the shared context and destination stay intact for
    // the other rows.
    auto without = [](Json value, const char* key) {
        value.erase(key);
        return value;
    };
    auto with = [](Json value, const char* key, Json changed) {
        value[key] = std::move(changed);
        return value;
    };
    // Differs from context only in a field the destination does not name, so both match and the
    // result shows which one was picked.
    Json second = with(context, "extra", "kept apart");
    struct Case {
        const char* name;
        Json contexts;
        // A field left out is no wildcard: dropping form_session_id turns the first row's match
        // into none.
        Json destination;
        std::optional<Json> match;
    } cases[] = {
        {"an exact context with extra fields", Json::array({context}), destination, context},
        {"the first of two matches", Json::array({second, context}), destination, second},
        {"a context missing a field", Json::array({without(context, "tab_id")}), destination, std::nullopt},
        {"a number given as text", Json::array({with(context, "tab_id", "41")}), destination, std::nullopt},
        {"a whole number given as a float", Json::array({with(context, "window_id", 3.5)}), destination, std::nullopt},
        {"a destination of only its kind", Json::array({context}), Json{{"target_kind", "browser_profile"}}, std::nullopt},
        {"a destination without a form session", Json::array({context}), without(destination, "form_session_id"),
         std::nullopt},
        {"no contexts", Json::array(), destination, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(observedContextForDestination(c.contexts, c.destination), c.match) << c.name;
}

}  // namespace
}  // namespace corvane::browser_worker
