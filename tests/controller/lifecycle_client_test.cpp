/*
 * Runs the lifecycle client from request to exit status against a scripted actuator. The request
 * goes in through a pipe, and what the client prints is collected from two memory files. A
 * successful run calls prepare, enroll, activate and finalize in that order, with data from the
 * earlier replies feeding the later arguments. The failure tests stop the run at a chosen step and
 * compare the error line, the status and the number of calls made.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>
#include <thread>

#include "controller/lifecycle_client.hpp"
#include "tests/support/actuator_stand_in.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::controller {
namespace {

using testing::ActuatorStandIn;
using testing::StandInAnswer;

// The tenant id is null but its key is present, which matters because the client accepts only an
// object with four keys.
Json enrollmentRequest() {
    return Json{{"authorization_artifact", {{"grant", "g"}}},
                {"base_url", "https://core.example/api"},
                {"setup_code", "123-456"},
                {"hosted_tenant_id", nullptr}};
}

// The flag decides the path: when it is true, the client goes from enroll straight to finalize.
Json prepareReply(bool activated = false) {
    return Json{{"authorized", true},   {"public_key", "cGs="},    {"key_algorithm", "x25519_ml_kem_768"},
                {"key_id", "0123456789abcdef"}, {"key_fingerprint", std::string(64, 'f')}, {"key_version", 1},
                {"activated", activated}};
}

// The client uses this reply twice: the seed id and the authorization become the argument of the
// later steps, and the seed and vault name go into the printed result.
Json enrollReply() {
    return Json{{"authorized", true},
                {"status", "enrolled"},
                {"machine_seed", {{"machine_seed_id", "seed-1"}, {"label", "desk"}}},
                {"requester_enrollment_authorization", {{"signature", "c2ln"}}},
                {"vault_name", "Team/Vault"}};
}

struct ClientRun {
    // Starts at a value that none of the tests expects, so a status that was never set cannot pass
    // for success.
    int status = -1;
    std::string output;
    std::string errors;
};

// Takes over the descriptor and closes it. The seek is needed because the client's writes left the
// offset at the end.
std::string readBack(int fd) {
    std::string text;
    char buffer[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// Runs the client with `request` on a pipe, output and errors into memory files.
ClientRun runClient(const std::string& request) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The client stops reading one byte past its cap and closes the pipe under the writer.
    std::signal(SIGPIPE, SIG_IGN);
    // A request near the 1 MiB cap is larger than a pipe normally holds, so writing it on this
    // thread would block before the client had begun to read.
    std::thread writer([&] {
        std::string_view rest = request;
        while (!rest.empty()) {
            ssize_t n = write(fds[1], rest.data(), rest.size());
            // With SIGPIPE ignored, a closed reading end shows up here as a failed write, and the
            // loop stops instead of the process.
            if (n <= 0) break;
            // A write may take only part of the data, so the loop goes on from where the last one
            // ended.
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // Closing the writing end is what tells the client that the request is complete.
        close(fds[1]);
    });
    int output = memfd_create("output", MFD_CLOEXEC);
    int errors = memfd_create("errors", MFD_CLOEXEC);
    ClientRun run;
    run.status = runLifecycleClient(fds[0], output, errors);
    writer.join();
    run.output = readBack(output);
    run.errors = readBack(errors);
    return run;
}

std::vector<std::string> selectors(const ActuatorStandIn& standIn) {
    std::vector<std::string> names;
    for (const testing::StandInCall& call : standIn.calls()) names.push_back(call.selector);
    return names;
}

// Queues one answer for each step, successful unless the caller replaces it. Answers for the same
// step are used in the order queued, so a test can put its own first by scripting it before this
// call.
void scriptEnrollment(ActuatorStandIn& standIn, Json prepared = prepareReply(), Json enrolled = enrollReply(),
                      Json activated = Json{{"authorized", true}, {"activated", true}},
                      Json finalized = Json{{"authorized", true}}) {
    standIn.script("prepare:withReply:", StandInAnswer::replyWith(std::move(prepared)));
    standIn.script("enroll:withReply:", StandInAnswer::replyWith(std::move(enrolled)));
    standIn.script("activate:withReply:", StandInAnswer::replyWith(std::move(activated)));
    standIn.script("finalizeEnrollment:withReply:", StandInAnswer::replyWith(std::move(finalized)));
}

class LifecycleClientTest : public ::testing::Test {
protected:
    testing::TemporaryHome home;
    ActuatorStandIn standIn;
};

TEST_F(LifecycleClientTest, DrivesTheFourStepsAndPrintsTheCompletedEnrollment) {
    scriptEnrollment(standIn);
    ClientRun run = runClient(writeJSON(enrollmentRequest()));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "");
    // Keys come out sorted, the slash is escaped and a line break ends the output. The status
    // reads "completed", not the "enrolled" of the reply, and the authorization is not printed.
    EXPECT_EQ(run.output,
              R"({"authorized":true,"machine_seed":{"label":"desk","machine_seed_id":"seed-1"},"status":"completed",)"
              R"("vault_name":"Team\/Vault"})"
              "\n");

    std::vector<testing::StandInCall> calls = standIn.calls();
    ASSERT_EQ(selectors(standIn), (std::vector<std::string>{"prepare:withReply:", "enroll:withReply:",
                                                             "activate:withReply:", "finalizeEnrollment:withReply:"}));
    EXPECT_EQ(calls[0].argument, enrollmentRequest());
    // Enroll receives the original request plus the prepare reply without its "activated" key.
    Json withUnwrap = enrollmentRequest();
    withUnwrap["secret_unwrap"] = Json{{"authorized", true},
                                       {"public_key", "cGs="},
                                       {"key_algorithm", "x25519_ml_kem_768"},
                                       {"key_id", "0123456789abcdef"},
                                       {"key_fingerprint", std::string(64, 'f')},
                                       {"key_version", 1}};
    EXPECT_EQ(calls[1].argument, withUnwrap);
    // Activate and finalize take the same argument, in which the reply's machine_seed_id is
    // renamed to seeded_machine_id.
    Json finalizeArgument{{"requester_enrollment_authorization", {{"signature", "c2ln"}}},
                          {"seeded_machine_id", "seed-1"}};
    EXPECT_EQ(calls[2].argument, finalizeArgument);
    EXPECT_EQ(calls[3].argument, finalizeArgument);
    for (const testing::StandInCall& call : calls) EXPECT_EQ(call.connection, 1);
}

TEST_F(LifecycleClientTest, APrepareThatActivatedSkipsActivation) {
    scriptEnrollment(standIn, prepareReply(true));
    EXPECT_EQ(runClient(writeJSON(enrollmentRequest())).status, 0);
    EXPECT_EQ(selectors(standIn),
              (std::vector<std::string>{"prepare:withReply:", "enroll:withReply:", "finalizeEnrollment:withReply:"}));
}

TEST(LifecycleClientFailure, EachFailedStepEndsTheRunWithItsLine) {
    // Takes the object by value, so erasing a key leaves the caller's copy whole.
    auto without = [](Json object, const char* key) {
        object.erase(key);
        return object;
    };
    Json seedWithoutId = enrollReply();
    seedWithoutId["machine_seed"].erase("machine_seed_id");
    // The text "true" must not count as authorization; only the boolean does.
    Json textAuthorized = prepareReply();
    textAuthorized["authorized"] = "true";
    struct Case {
        const char* name;
        std::function<void(ActuatorStandIn&)> script;
        std::string line;
        std::size_t calls;
    };
    const Case cases[] = {
        {"prepare refused",
         [](ActuatorStandIn& t) {
             scriptEnrollment(t, Json{{"authorized", false}, {"error", "custody is locked [CorvaneExactUse#4]"}});
         },
         "exact_use_prepare: custody is locked [CorvaneExactUse#4] ", 1},
        {"prepare authorized as text", [&](ActuatorStandIn& t) { scriptEnrollment(t, textAuthorized); },
         "exact_use_prepare:  ", 1},
        {"prepare without key_version",
         [&](ActuatorStandIn& t) { scriptEnrollment(t, without(prepareReply(), "key_version")); },
         "exact_use_prepare:  ", 1},
        {"prepare answered with a list",
         [](ActuatorStandIn& t) { t.script("prepare:withReply:", StandInAnswer::replyWith(Json::array({1}))); },
         "exact_use_prepare: exact-use setup response was malformed ", 1},
        {"finalization answered with a list",
         [](ActuatorStandIn& t) {
             // Ahead of the finalize answer that scriptEnrollment queues after it.
             t.script("finalizeEnrollment:withReply:", StandInAnswer::replyWith(Json::array()));
             // Prepare reports activation here, so finalize is the third call and not the fourth.
             scriptEnrollment(t, prepareReply(true));
         },
         "actuator_finalize: requester finalization response was malformed ", 3},
        {"prepare's connection dropped",
         [](ActuatorStandIn& t) { t.script("prepare:withReply:", StandInAnswer::dropConnection()); },
         "exact_use_prepare: exact-use setup did not respond ", 1},
        {"enroll refused with a non-text error",
         [](ActuatorStandIn& t) {
             // The error is an object, so the expected line shows it as compact JSON text instead
             // of dropping it.
             scriptEnrollment(t, prepareReply(), Json{{"authorized", false}, {"error", {{"code", 7}}}});
         },
         R"(actuator_enroll: {"code":7} )", 2},
        {"enroll without machine_seed_id", [&](ActuatorStandIn& t) { scriptEnrollment(t, prepareReply(), seedWithoutId); },
         "actuator_enroll:  ", 2},
        {"enroll without the authorization",
         [&](ActuatorStandIn& t) {
             scriptEnrollment(t, prepareReply(), without(enrollReply(), "requester_enrollment_authorization"));
         },
         "actuator_enroll:  ", 2},
        {"activation not activated",
         [](ActuatorStandIn& t) {
             // Being authorized is not enough for this step: the reply must also say it is
             // activated, or finalize is not called.
             scriptEnrollment(t, prepareReply(), enrollReply(), Json{{"authorized", true}, {"activated", false}});
         },
         "exact_use_activate:  ", 3},
        {"finalization refused",
         [](ActuatorStandIn& t) {
             scriptEnrollment(t, prepareReply(), enrollReply(), Json{{"authorized", true}, {"activated", true}},
                                Json{{"authorized", false}, {"error", "requester lifecycle record could not be authenticated"}});
         },
         "actuator_finalize: requester lifecycle record could not be authenticated ", 4},
    };
    testing::TemporaryHome home;
    for (const Case& c : cases) {
        ActuatorStandIn standIn;
        c.script(standIn);
        ClientRun run = runClient(writeJSON(enrollmentRequest()));
        EXPECT_EQ(run.status, 2) << c.name;
        EXPECT_EQ(run.output, "") << c.name;
        // The line is the step, a colon, a space, the error text and one more space. When the
        // reply carries no error text, as with a missing key_version, that leaves two spaces after
        // the colon.
        EXPECT_EQ(run.errors, "requester lifecycle step failed: " + c.line + "\n") << c.name;
        // The count shows that no step after the failed one was tried.
        EXPECT_EQ(standIn.calls().size(), c.calls) << c.name;
    }
}

// An actuator that cannot be reached gives the same line as one that drops the connection during
// prepare.
TEST(LifecycleClientFailure, WithNothingListeningPrepareFailsWithItsOwnText) {
    testing::TemporaryHome home;
    ClientRun run = runClient(writeJSON(enrollmentRequest()));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.errors, "requester lifecycle step failed: exact_use_prepare: exact-use setup did not respond \n");
}

TEST_F(LifecycleClientTest, TakesOnlyAFourKeyObjectOfAtMostTheFrameCap) {
    // Exactly at the cap: the setup code is padded until the whole request is 1048576 bytes.
    Json padded = enrollmentRequest();
    padded["setup_code"] = "";
    // The length is taken with an empty setup code, whose quotes are already counted. Each added
    // letter then adds one byte, which brings the text to the cap exactly.
    padded["setup_code"] = std::string(1'048'576 - writeJSON(padded).size(), 'c');
    std::string atCap = writeJSON(padded);
    ASSERT_EQ(atCap.size(), 1'048'576u);
    // Prepare is refused on purpose: its error line proves that the request was parsed and sent
    // on, without scripting the other steps.
    standIn.script("prepare:withReply:", StandInAnswer::replyWith(Json{{"authorized", false}, {"error", "no"}}));
    EXPECT_EQ(runClient(atCap).errors, "requester lifecycle step failed: exact_use_prepare: no \n");
    ASSERT_EQ(standIn.calls().size(), 1u);
    EXPECT_EQ(standIn.calls()[0].argument, padded);

    Json fiveKeys = enrollmentRequest();
    fiveKeys["secret_unwrap"] = Json{{"authorized", true}};
    Json threeKeys = enrollmentRequest();
    threeKeys.erase("setup_code");
    // The second entry is valid JSON but one byte over the cap, so only its size can refuse it.
    // The last is far over, so the writer may still have data left when the client stops reading.
    for (const std::string& request : {std::string(), atCap + " ", writeJSON(fiveKeys), writeJSON(threeKeys),
                                       std::string("[1]"), std::string("{\"base_url\":"), std::string(2'000'000, ' ')}) {
        ClientRun run = runClient(request);
        EXPECT_EQ(run.status, 2) << request.size();
        EXPECT_EQ(run.errors, "requester lifecycle step failed: request_parse\n") << request.size();
    }
    // The one call is from the request at the cap; the refused requests never reached the
    // actuator.
    EXPECT_EQ(standIn.calls().size(), 1u);
}

TEST(LifecycleClientTimeout, StepsTimeOutAtTheirOwnLimits) {
    testing::TemporaryHome home;
    // Shared by the four cases and not set back between them, so each limit is counted from when
    // its step starts to wait.
    testing::InstalledManualClock clock;
    struct Case {
        const char* silentStep;
        std::int64_t limitMilliseconds;
        std::string line;
    };
    const Case cases[] = {
        {"prepare:withReply:", 60'000, "exact_use_prepare: exact-use setup did not respond "},
        {"enroll:withReply:", 660'000, "actuator_enroll: requester lifecycle did not respond "},
        {"activate:withReply:", 60'000, "exact_use_activate: exact-use activation did not respond "},
        {"finalizeEnrollment:withReply:", 60'000, "actuator_finalize: requester finalization did not respond "},
    };
    for (const Case& c : cases) {
        ActuatorStandIn standIn;
        // Queued ahead of the successful answers, so the silence is what the chosen step meets
        // first.
        standIn.script(c.silentStep, StandInAnswer::silence());
        scriptEnrollment(standIn);
        auto run = std::async(std::launch::async, [] { return runClient(writeJSON(enrollmentRequest())); });
        // The silent step has to be the latest call and its wait must have begun. Advancing sooner
        // could use up the time before the limit was set.
        ASSERT_TRUE(testing::eventually([&] {
            std::vector<testing::StandInCall> calls = standIn.calls();
            return !calls.empty() && calls.back().selector == c.silentStep && clock->waiterCount() > 0;
        })) << c.silentStep;
        // Stops 1 ms short, at 659,999 of 660,000 for enroll, so a limit that is too short shows
        // up before the last step reaches it.
        clock->advanceMilliseconds(c.limitMilliseconds - 1);
        EXPECT_TRUE(testing::staysFalse([&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
            << c.silentStep;
        clock->advanceMilliseconds(1);
        EXPECT_EQ(run.get().errors, "requester lifecycle step failed: " + c.line + "\n");
    }
}

}  // namespace
}  // namespace corvane::controller
