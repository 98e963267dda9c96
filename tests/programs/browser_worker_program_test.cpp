#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "platform/unique_fd.hpp"
#include "platform/xpc/socket_path.hpp"
#include "tests/support/browser_action_kit.hpp"
#include "tests/support/browser_actuator_stand_in.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/native_messaging_harness.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

using testing::BrowserActuatorStandIn;

constexpr const char* kPark = "parkBrowserAction:withReply:";
constexpr const char* kAcknowledge = "acknowledgeBrowserAction:withReply:";
constexpr const char* kHello = "browserHello:withReply:";
// The single argument the worker is started with; the command line test at the end shows that
// giving it twice is refused.
const std::string kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// The real worker between a test browser (the harness) and the stand-in actuator service.
class BrowserWorkerProgram : public ::testing::Test {
protected:
    void start(std::map<std::string, std::string> environment = {}, std::set<std::string> unexported = {}) {
        actuator = std::make_unique<BrowserActuatorStandIn>(std::move(unexported));
        // Set last, so it replaces a log path given by the caller; logged() reads this file and no
        // other.
        environment["CORVANE_TEST_LOG_FILE"] = logFile;
        browser = std::make_unique<testing::NativeMessagingHarness>(CORVANE_BROWSER_WORKER_PATH,
                                                                    std::vector<std::string>{kOrigin}, environment);
    }

    // Reads the whole file afresh at each call, so it can be polled while the worker is still
    // writing. A file that does not exist yet gives an empty list.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::ifstream file(logFile);
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }
    // Compares whole lines: the expected text has to be the complete line, with no prefix or
    // suffix.
    bool logged(const std::string& line) const {
        std::vector<std::string> lines = log();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Parks, answers the park with `job` at the sample form, and gives the frame the worker wrote.
    std::optional<Json> deliver(const Json& job) {
        // The checks in this helper are EXPECT, because ASSERT returns without a value and cannot
        // be used in a function that returns one. The caller asserts on the returned frame
        // instead.
        browser->send({{"type", "execute_next"}, {"browser_channel_id", "channel-1"}});
        // Waits until the park has reached the service, as there is nothing to answer before that.
        // The count is cumulative: with one park already answered, this waits for the second.
        EXPECT_TRUE(actuator->waitForCalls(kPark, parks + 1));
        ++parks;
        EXPECT_TRUE(actuator->answerHeld(
            kPark, testing::parkAnswerWith(job, Json::array({testing::sampleContextFor(testing::sampleDestination())}))));
        return browser->nextFrame();
    }

    // Closing the input is what asks the worker to leave, so it comes first; the worker must then
    // end its output and exit with 0. Not for tests in which the worker has already ended through
    // a failure, where the status is 2.
    void expectCleanEnd() {
        browser->closeInput();
        EXPECT_TRUE(browser->outputEnds());
        EXPECT_EQ(browser->exitStatus(), 0);
    }

    // Declared before logFile, whose initializer calls home.path(): members are initialized in the
    // order of declaration.
    testing::TemporaryHome home;
    std::string logFile = home.path() + "/worker.log";
    // Destroyed in reverse order, so the harness goes first, then the service, and the temporary
    // home with the log last.
    std::unique_ptr<BrowserActuatorStandIn> actuator;
    std::unique_ptr<testing::NativeMessagingHarness> browser;
    // Parks seen so far in this test. Each test gets a new fixture, so it starts from 0.
    std::size_t parks = 0;
};

// The hello and the context go through to the service, while the diagnostic is answered by the
// worker itself and leaves only a log line.
TEST_F(BrowserWorkerProgram, RelaysHelloContextsAndDiagnostics) {
    start();
    // The type is padded with spaces and still has to be recognized as a hello.
    const Json hello{{"type", " hello "}, {"extension_version", "1.0"}, {"path", "a/b"}};
    browser->send(hello);
    EXPECT_EQ(browser->nextFrame(), (Json{{"authorized", true}, {"type", "hello_ack"}}));
    const Json upsert{{"type", "context.upsert"}, {"context", testing::sampleContextFor(testing::sampleDestination())}};
    browser->send(upsert);
    EXPECT_EQ(browser->nextFrame(), (Json{{"authorized", true}, {"type", "context_ack"}}));
    // This event has capitals and a hyphen and comes without a status; the log line expected below
    // reads extension_unnamed_none and does not repeat the event's text.
    browser->send({{"type", "diagnostic"}, {"event", "Start-Up"}});
    EXPECT_EQ(browser->nextFrame(), (Json{{"authorized", true}, {"type", "diagnostic_ack"}}));

    // Passed on unchanged, spaces of the type included.
    EXPECT_EQ(actuator->argumentsOf(kHello), std::vector<Json>{hello});
    EXPECT_EQ(actuator->argumentsOf("upsertBrowserContext:withReply:"), std::vector<Json>{upsert});
    // Three messages were sent but two calls are recorded, so the diagnostic never reached the
    // service.
    EXPECT_EQ(actuator->methods().size(), 2u);
    EXPECT_TRUE(logged("stage=browser_action_not_delivered check=extension_unnamed_none"));
    expectCleanEnd();
}

// Follows one login from the park through the opened package to the acknowledgement, comparing
// whole objects so that an added or missing key fails as well.
TEST_F(BrowserWorkerProgram, LoginFillRunsFromParkToCompletion) {
    start();
    const Json job = testing::sampleJob("job-1", "login", true, false);
    std::optional<Json> frame = deliver(job);
    ASSERT_TRUE(frame);
    const Json& payload = job["payload"];
    // The context, evidence and password style come straight from the job's payload, while the
    // user name and password are values the job's payload is not asked for here.
    EXPECT_EQ(*frame, (Json{{"type", "browser_secret_action"},
                            {"action_id", "job-1"},
                            {"destination_context", payload["destination_context"]},
                            {"browser_action", "login"},
                            {"expected_context", payload["expected_context"]},
                            {"field_evidence", payload["field_evidence"]},
                            {"username_value", "ada@example.test"},
                            {"current_password_value", testing::kStandInSecretValue},
                            {"password_style", payload["password_style"]}}));
    // The open request is the job's own, extended with the payload and with the context that came
    // in the park's answer, so the service can compare what was planned with what was observed.
    std::vector<Json> opens = actuator->argumentsOf("openPackage:withReply:");
    ASSERT_EQ(opens.size(), 1u);
    Json expectedOpen = job["open_request"];
    expectedOpen["execution_payload"] = payload;
    expectedOpen["observed_browser_context"] = testing::sampleContextFor(testing::sampleDestination());
    EXPECT_EQ(opens[0], expectedOpen);

    // The browser's word `filled` goes back to it unchanged, but the service is told the stage
    // `delivered`.
    browser->send({{"type", "fill_result"}, {"action_id", "job-1"}, {"status", "filled"}});
    EXPECT_EQ(browser->nextFrame(), (Json{{"action_id", "job-1"}, {"status", "filled"}, {"type", "actuator_complete"}}));
    // Read without waiting: the acknowledgement has to be with the service before the completion
    // frame is written. The four result fields are null because the message carried no
    // runner_result.
    EXPECT_EQ(actuator->argumentsOf(kAcknowledge),
              (std::vector<Json>{Json{{"job_id", "job-1"},
                                     {"stage", "delivered"},
                                     {"browser_action", "login"},
                                     {"runner_status", nullptr},
                                     {"password_cleared", nullptr},
                                     {"bot_check", nullptr},
                                     {"login_rejected", nullptr}}}));

    // A second result for the same action finds no live action and acknowledges nothing.
    browser->send({{"type", "fill_result"}, {"action_id", "job-1"}, {"status", "filled"}});
    EXPECT_EQ(browser->nextFrame(), (Json{{"action_id", "job-1"},
                                          {"error", "protected browser action was not delivered"},
                                          {"reason_code", "browser_unavailable"},
                                          {"type", "actuator_failed"}}));
    // Still one, so the repeated result did not reach the service.
    EXPECT_EQ(actuator->argumentsOf(kAcknowledge).size(), 1u);
    expectCleanEnd();
}

// The browser never reports a result here, and the worker has to end the action by itself, tell
// both sides and go on serving.
TEST_F(BrowserWorkerProgram, SilenceEndsTheActionAtItsDeadline) {
    // Long enough for the delivery itself (its admission and package opening) on a loaded machine
    // under the sanitizers, short of the harness's wait for the frame the deadline sends.
    start({{"CORVANE_TEST_BROWSER_ACTION_DEADLINE_MS", "3000"}});
    std::optional<Json> frame = deliver(testing::sampleJob("job-2", "login", true, false));
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["type"], "browser_secret_action");
    // Nothing was sent since the delivery, so this second frame can only come from the deadline.
    EXPECT_EQ(browser->nextFrame(), (Json{{"action_id", "job-2"},
                                          {"error", "protected browser action was not delivered"},
                                          {"reason_code", "deadline_exceeded"},
                                          {"type", "actuator_failed"}}));
    std::vector<Json> acknowledgements = actuator->argumentsOf(kAcknowledge);
    ASSERT_EQ(acknowledgements.size(), 1u);
    EXPECT_EQ(acknowledgements[0]["stage"], "deadline_exceeded");
    EXPECT_TRUE(logged("stage=browser_action_not_delivered check=operation_deadline"));

    // The late result is refused and not acknowledged again.
    browser->send({{"type", "fill_result"}, {"action_id", "job-2"}, {"status", "filled"}});
    // value_or turns a missing frame into an empty Json, so the comparison fails in the ordinary
    // way and no empty optional is dereferenced.
    EXPECT_EQ(browser->nextFrame().value_or(Json())["reason_code"], "browser_unavailable");
    EXPECT_EQ(actuator->argumentsOf(kAcknowledge).size(), 1u);
    expectCleanEnd();
}

// A capture runs the other way from a login: the frame carries no password out, and the value the
// browser reports is sealed, stored and only then acknowledged.
TEST_F(BrowserWorkerProgram, CaptureAtTheNamedFormIsWrittenBackBeforeTheAcknowledgement) {
    start();
    const Json job = testing::sampleJob("job-3", "capture_secret", false, true);
    std::optional<Json> frame = deliver(job);
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["current_password_value"], nullptr);
    // The authorization is already recorded when the frame arrives, before the browser has sent
    // any value.
    ASSERT_EQ(actuator->argumentsOf("authorizeBrowserAction:withReply:").size(), 1u);

    const Json destination = testing::sampleDestination();
    browser->send({{"type", "fill_result"},
                   {"action_id", "job-3"},
                   {"status", "completed"},
                   {"generated_password", " captured value\n"},
                   {"runner_result", testing::runnerResultAtDestination(destination)}});
    EXPECT_EQ(browser->nextFrame(), (Json{{"action_id", "job-3"}, {"status", "completed"}, {"type", "actuator_complete"}}));

    std::vector<std::string> methods = actuator->methods();
    // Compares only the last three calls, leaving the earlier ones open. The order is the point:
    // once the service hears `completed`, the sealed value has already been handed to the store.
    EXPECT_EQ(std::vector<std::string>(methods.end() - 3, methods.end()),
              (std::vector<std::string>{"protectWriteback:withReply:", "storeBrowserWriteback:withReply:", kAcknowledge}));
    const Json protect = actuator->argumentsOf("protectWriteback:withReply:").at(0);
    // The value as the site holds it, untrimmed; the plan names the payload's field.
    EXPECT_EQ(protect["plaintext"], " captured value\n");
    EXPECT_EQ(protect["plan"], (Json{{"item_id", "item-1"}, {"field_name", "password"}}));
    EXPECT_EQ(protect["observed_browser_context"], testing::sampleContextFor(destination));
    const Json store = actuator->argumentsOf("storeBrowserWriteback:withReply:").at(0);
    // An exact comparison, so the store request carries the sealed package and no plaintext beside
    // it.
    EXPECT_EQ(store, (Json{{"job_id", "job-3"},
                           {"protected_package", {{"algorithm", "stand-in"}, {"ciphertext", "sealed"}}},
                           {"browser_context", destination}}));
    const Json acknowledgement = actuator->argumentsOf(kAcknowledge).at(0);
    // This message had a runner_result, so the status and password_cleared hold values; the login
    // test sends none and expects null for both.
    EXPECT_EQ(acknowledgement["stage"], "completed");
    EXPECT_EQ(acknowledgement["runner_status"], "completed");
    EXPECT_EQ(acknowledgement["password_cleared"], true);
    EXPECT_EQ(acknowledgement["bot_check"], nullptr);
    expectCleanEnd();
}

// Makes the worker start to exit while a captured value is still being protected. Each wait below
// pins one step of that overlap; without them the writeback could finish before the exit begins
// and the test would pass without trying the case.
TEST_F(BrowserWorkerProgram, ABrowserLeavingDuringAWritebackLetsTheValueReachTheVaultFirst) {
    start();
    constexpr const char* kProtect = "protectWriteback:withReply:";
    constexpr const char* kStore = "storeBrowserWriteback:withReply:";
    // Holds the protect call open until the test answers it, which keeps the writeback unfinished
    // for as long as needed.
    actuator->script(kProtect, BrowserActuatorStandIn::hold());
    ASSERT_TRUE(deliver(testing::sampleJob("job-3", "capture_secret", false, true)));
    // The extension parks again at once; the worker writes that park's answer from its actions
    // queue, while its input loop protects the captured value.
    browser->send({{"type", "execute_next"}, {"browser_channel_id", "channel-1"}});
    // The second park in all, since deliver() has already answered the first.
    ASSERT_TRUE(actuator->waitForCalls(kPark, 2));
    browser->send({{"type", "fill_result"},
                   {"action_id", "job-3"},
                   {"status", "completed"},
                   {"generated_password", "captured value"},
                   {"runner_result", testing::runnerResultAtDestination(testing::sampleDestination())}});
    // From here the value is in the service's hands but not yet stored.
    ASSERT_TRUE(actuator->waitForCalls(kProtect, 1));

    // The browser goes: the idle answer meets the closed pipe, and the worker's end waits.
    browser->closeOutput();
    ASSERT_TRUE(actuator->answerHeld(kPark, {{"authorized", true}, {"delivery_job", nullptr}}));
    // Only when the worker says that its exit is waiting is the protect call released.
    ASSERT_TRUE(testing::eventually(
        [&] { return logged("stage=browser_action_not_delivered check=worker_exit_awaits_writeback"); }));
    ASSERT_TRUE(actuator->answerHeld(
        kProtect, {{"authorized", true}, {"protected_package", {{"algorithm", "stand-in"}, {"ciphertext", "sealed"}}}}));
    EXPECT_TRUE(actuator->waitForCalls(kStore, 1));
    // expectCleanEnd() is not used, because the output is already closed and the worker leaves
    // without its input being closed.
    EXPECT_EQ(browser->exitStatus(), 0);
}

// A refused observation is sent twice in all, then dropped with a log line, and the browser is
// told nothing.
TEST_F(BrowserWorkerProgram, RefusedObservationIsSentOnceMore) {
    // Shortens the pause before the second sending.
    start({{"CORVANE_TEST_OBSERVATION_RETRY_MS", "20"}});
    const char* observe = "observeBrowserAction:withReply:";
    // One refusal for the first sending and one for the second.
    for (int refusal = 0; refusal < 2; ++refusal) {
        actuator->script(observe, BrowserActuatorStandIn::reply({{"authorized", false}, {"reason_code", "page_refused"}}));
    }
    // password_cleared is the text "true" and not a boolean, and the request expected below leaves
    // it out, while the two real booleans pass. action_id reaches the service as job_id.
    browser->send({{"type", "fill_observations"},
                   {"action_id", "job-4"},
                   {"observations", {{"password_cleared", "true"}, {"login_rejected", false}, {"same_document", true}}}});
    ASSERT_TRUE(actuator->waitForCalls(observe, 2));
    // No frame marks the end of the retry, so the log is polled.
    EXPECT_TRUE(testing::eventually([&] { return logged("stage=browser_action_not_delivered check=worker_observations_dropped_after_retry"); }));
    const Json sent{{"job_id", "job-4"}, {"login_rejected", false}, {"same_document", true}};
    EXPECT_EQ(actuator->argumentsOf(observe), (std::vector<Json>{sent, sent}));
    // Watches for a third sending for a while, since a single look could come too early to see it.
    EXPECT_TRUE(testing::staysFalse([&] { return actuator->argumentsOf(observe).size() > 2; }));
    // Nothing reached the extension: the next frame is the answer to the next message.
    browser->send({{"type", "diagnostic"}, {"event", "after"}, {"status", "ok"}});
    EXPECT_EQ(browser->nextFrame(), (Json{{"authorized", true}, {"type", "diagnostic_ack"}}));
    expectCleanEnd();
}

TEST_F(BrowserWorkerProgram, ParkAnswersWithoutAnActionAndMalformedJobs) {
    start();
    // Has a payload but no job id, and a delivery action that the worker does not run.
    const Json malformedJob{{"payload", {{"delivery_action", "run_bundle"}}}};
    // acknowledgedStage is empty where the rows do not look at acknowledgements, and otherwise
    // names the stage expected in the latest one.
    struct Case {
        const char* name;
        Json answer;
        Json frame;
        std::optional<std::string> acknowledgedStage;
    } cases[] = {
        {"no job", {{"authorized", true}, {"delivery_job", nullptr}}, {{"type", "actuator_idle"}}, std::nullopt},
        {"a refused park", {{"authorized", false}, {"reason_code", "browser_not_admitted"}}, {{"type", "actuator_idle"}},
         std::nullopt},
        {"a job without id for another delivery", {{"authorized", true}, {"delivery_job", malformedJob}},
         {{"action_id", nullptr},
          {"error", "protected browser action was not delivered"},
          {"reason_code", "page_refused"},
          {"type", "actuator_failed"}},
         "page_refused"},
    };
    // One worker serves all the rows, which shows that neither a refused park nor a malformed job
    // ends it.
    for (const Case& c : cases) {
        browser->send({{"type", "execute_next"}, {"browser_channel_id", "channel-1"}});
        // Raises the count first: the rows wait for the first, second and third park in turn.
        ASSERT_TRUE(actuator->waitForCalls(kPark, ++parks)) << c.name;
        ASSERT_TRUE(actuator->answerHeld(kPark, c.answer)) << c.name;
        EXPECT_EQ(browser->nextFrame(), c.frame) << c.name;
        std::vector<Json> acknowledgements = actuator->argumentsOf(kAcknowledge);
        if (c.acknowledgedStage) {
            ASSERT_FALSE(acknowledgements.empty()) << c.name;
            EXPECT_EQ(acknowledgements.back()["stage"], *c.acknowledgedStage) << c.name;
            // The missing id goes to the service as an empty string, while the browser's frame
            // gives it as null.
            EXPECT_EQ(acknowledgements.back()["job_id"], "") << c.name;
        }
    }
    EXPECT_TRUE(logged("stage=browser_not_admitted check=worker_park_not_authorized"));
    EXPECT_TRUE(logged("stage=browser_action_not_delivered check=worker_parked_action_malformed"));

    // A park request with any further key is no park request: the worker ends.
    browser->send({{"type", "execute_next"}, {"browser_channel_id", "channel-1"}, {"extra", true}});
    // Unlike the failures above, this frame has no action_id, and the worker exits with 2 after
    // it.
    EXPECT_EQ(browser->nextFrame(), (Json{{"error", "protected browser actuator failed"},
                                          {"reason_code", "browser_not_admitted"},
                                          {"type", "actuator_failed"}}));
    EXPECT_EQ(browser->exitStatus(), 2);
}

// An input that stops before a whole header has arrived is a clean end with status 0; a bad
// length, a cut body or a body that is no object ends with status 2.
TEST_F(BrowserWorkerProgram, EndsOfInput) {
    const Json fatalInternal{{"error", "protected browser actuator failed"},
                             {"reason_code", "corvane_internal_error"},
                             {"type", "actuator_failed"}};
    // The three header bytes are built with an explicit length because two of them are NUL and
    // would end a plain literal. In the cut body the header announces 10 bytes and 4 follow.
    // 1048577 is one more than 1048576, the size the oversized reply test also uses. The unknown
    // type has fatalFrame false, so for it only the status and the end of output are checked.
    struct Case {
        const char* name;
        std::string input;
        int status;
        bool fatalFrame;
    } cases[] = {
        {"empty input", "", 0, false},
        {"three header bytes", std::string("\x05\x00\x00", 3), 0, false},
        {"zero-length frame", testing::nativeMessagingHeader(0) + "{}", 2, true},
        {"length above the limit", testing::nativeMessagingHeader(1048577), 2, true},
        {"input ends inside a body", testing::nativeMessagingHeader(10) + "{\"a\"", 2, true},
        {"a list", testing::nativeMessagingHeader(2) + "[]", 2, true},
        {"a bare string", testing::nativeMessagingHeader(2) + "\"\"", 2, true},
        {"an unknown type", testing::nativeMessagingFrameBytes({{"type", "surprise"}}), 2, false},
    };
    for (const Case& c : cases) {
        start();
        browser->sendBytes(c.input);
        browser->closeInput();
        // Read in every row, so that a last frame is taken off the output before its end is
        // checked.
        std::optional<Json> frame = browser->nextFrame();
        if (c.fatalFrame) {
            EXPECT_EQ(frame, fatalInternal) << c.name;
        }
        if (c.status == 0) {
            EXPECT_FALSE(frame) << c.name;
        }
        EXPECT_TRUE(browser->outputEnds()) << c.name;
        EXPECT_EQ(browser->exitStatus(), c.status) << c.name;
        // Lets go of the worker and then of its service, so that the next start() finds neither in
        // place.
        browser.reset();
        actuator.reset();
    }
}

// However the hello fails, the browser sees the same frame and the worker exits with 2; only the
// logged check tells the causes apart.
TEST_F(BrowserWorkerProgram, EachServiceFailureEndsTheWorkerWithItsCheck) {
    const Json notAdmitted{{"error", "protected browser actuator failed"},
                           {"reason_code", "browser_not_admitted"},
                           {"type", "actuator_failed"}};
    struct Case {
        const char* name;
        std::function<void(BrowserActuatorStandIn&)> arrange;
        std::set<std::string> unexported;
        std::string check;
    } cases[] = {
        {"a coded refusal",
         [](BrowserActuatorStandIn& stand) {
             // This code can serve as a check name, so it appears in the log as it stands.
             stand.script(kHello, BrowserActuatorStandIn::reply({{"authorized", false}, {"reason_code", "browser_action_not_delivered"}}));
         },
         {}, "browser_action_not_delivered"},
        {"a refusal whose code is no check",
         [](BrowserActuatorStandIn& stand) {
             // This code has capitals and hyphens; the log gets a fixed check in its place and the
             // service's text is not repeated.
             stand.script(kHello, BrowserActuatorStandIn::reply({{"authorized", false}, {"reason_code", "Not-A-Check"}}));
         },
         {}, "worker_actuator_reply_unauthorized_uncoded"},
        {"no service", [](BrowserActuatorStandIn& stand) { stand.stop(); }, {}, "worker_xpc_connection_invalid"},
        {"an unknown method", [](BrowserActuatorStandIn&) {}, {kHello}, "worker_xpc_reply_invalid"},
        {"the service goes while the call waits",
         [](BrowserActuatorStandIn& stand) { stand.script(kHello, BrowserActuatorStandIn::silence()); }, {},
         "worker_xpc_connection_interrupted"},
    };
    for (const Case& c : cases) {
        // Removes the lines of the previous row, which could otherwise satisfy this one: the exit
        // line is the same for all of them.
        std::remove(logFile.c_str());
        start({}, c.unexported);
        c.arrange(*actuator);
        browser->send({{"type", "hello"}});
        // The service may go only once the hello is waiting for its reply. Stopping it earlier
        // would give the case of the row without a service, which logs
        // worker_xpc_connection_invalid.
        if (c.check == "worker_xpc_connection_interrupted") {
            ASSERT_TRUE(actuator->waitForCalls(kHello, 1));
            actuator->stop();
        }
        EXPECT_EQ(browser->nextFrame(), notAdmitted) << c.name;
        EXPECT_EQ(browser->exitStatus(), 2) << c.name;
        EXPECT_TRUE(logged("stage=browser_not_admitted check=" + c.check)) << c.name;
        EXPECT_TRUE(logged("stage=corvane_internal_error check=worker_exit_CorvaneBrowserWorker#4")) << c.name;
        browser.reset();
        actuator.reset();
    }
}

// A service that takes the connection into its backlog and never reads it (stopped, frozen, busy):
// a hello larger than a socket holds still ends at the worker's reply wait, shortened for the test.
TEST_F(BrowserWorkerProgram, AHelloToAServiceThatDoesNotReadEndsAtTheReplyWait) {
    const std::string path = xpc::serviceSocketPath("app.corvane.requester.actuator");
    // bind() creates the socket file but not its directory.
    xpc::prepareServiceSocketDirectory(xpc::serviceSocketDirectory());
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The added byte copies the terminating NUL.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd silent(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(silent.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // With listen() and no accept(), the worker's connect still succeeds, so the failure has to
    // come from the wait and not from the connection.
    ASSERT_EQ(listen(silent.get(), 4), 0);

    const std::map<std::string, std::string> environment{{"CORVANE_TEST_LOG_FILE", logFile},
                                                          {"CORVANE_TEST_ACTUATOR_REPLY_WAIT_MS", "500"}};
    browser = std::make_unique<testing::NativeMessagingHarness>(CORVANE_BROWSER_WORKER_PATH,
                                                                std::vector<std::string>{kOrigin}, environment);
    // A million bytes stays under the 1048576 of the frame limit, so the worker takes the hello
    // and tries to pass it on.
    browser->send({{"type", "hello"}, {"extension_version", "1.0"}, {"path", std::string(1'000'000, 'p')}});
    EXPECT_EQ(browser->nextFrame(), (Json{{"error", "protected browser actuator failed"},
                                          {"reason_code", "browser_not_admitted"},
                                          {"type", "actuator_failed"}}));
    EXPECT_EQ(browser->exitStatus(), 2);
    EXPECT_TRUE(logged("stage=browser_not_admitted check=worker_actuator_reply_timeout"));
    // Closing the descriptor leaves the socket file behind, and a later bind() to the same path
    // would fail.
    unlink(path.c_str());
}

// This reply is also unauthorized, yet its type makes it an answer for the browser and not a
// failure: it is passed on whole and the worker keeps running.
TEST_F(BrowserWorkerProgram, EnrollmentRequiredHelloIsPassedOnAndTheWorkerGoesOn) {
    start();
    const Json required{{"authorized", false}, {"type", "hello_enrollment_required"}, {"error", "enroll first"}};
    actuator->script(kHello, BrowserActuatorStandIn::reply(required));
    browser->send({{"type", "hello"}});
    EXPECT_EQ(browser->nextFrame(), required);
    EXPECT_TRUE(logged("stage=browser_action_not_delivered check=worker_nonfatal_hello_enrollment_required"));
    expectCleanEnd();
}

TEST_F(BrowserWorkerProgram, ARelayedReplyAboveTheFrameLimitIsNotWrittenAndEndsTheWorker) {
    start();
    // The blob alone has 1048576 characters, so with its key and the JSON around it the reply is
    // longer than that.
    actuator->script(kHello, BrowserActuatorStandIn::reply({{"authorized", true}, {"blob", std::string(1048576, 'x')}}));
    browser->send({{"type", "hello"}});
    // The browser gets this short failure frame in place of the reply.
    EXPECT_EQ(browser->nextFrame(), (Json{{"error", "protected browser actuator failed"},
                                          {"reason_code", "corvane_internal_error"},
                                          {"type", "actuator_failed"}}));
    EXPECT_TRUE(browser->outputEnds());
    EXPECT_EQ(browser->exitStatus(), 2);
    EXPECT_TRUE(logged("stage=corvane_internal_error check=worker_outbound_frame_too_large"));
}

// The input stays open, so it is the acknowledgement meeting the closed pipe that ends the worker.
// A browser that has gone is a normal end, hence status 0.
TEST_F(BrowserWorkerProgram, ClosedOutputEndsTheWorkerCleanly) {
    start();
    browser->closeOutput();
    browser->send({{"type", "diagnostic"}});
    EXPECT_EQ(browser->exitStatus(), 0);
}

TEST(BrowserWorkerCommandLine, RefusesAnythingButOneExtensionOrigin) {
    // In order: no argument, two origins, another scheme, no closing slash, an empty id, and ids
    // with a hyphen, an underscore, a dot and a letter outside ASCII.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {},
             {kOrigin, kOrigin},
             {"https://example.test/"},
             {"chrome-extension://abc"},
             {"chrome-extension:///"},
             {"chrome-extension://ab-c/"},
             {"chrome-extension://ab_c/"},
             {"chrome-extension://ab.c/"},
             {"chrome-extension://abé/"}}) {
        // The input is empty, which for an accepted origin ends with status 0, so a status of 2
        // comes from the argument.
        testing::ProgramResult result = testing::runProgram(CORVANE_BROWSER_WORKER_PATH, arguments, "");
        EXPECT_EQ(result.exitStatus, 2) << ::testing::PrintToString(arguments);
        EXPECT_EQ(result.standardOutput, "");
    }
    // Capitals, small letters and digits are all accepted in the id.
    testing::ProgramResult mixedCase = testing::runProgram(CORVANE_BROWSER_WORKER_PATH, {"chrome-extension://AbC09/"}, "");
    EXPECT_EQ(mixedCase.exitStatus, 0);
}

}  // namespace
}  // namespace corvane
