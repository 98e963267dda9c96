#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "browser_worker/browser_action_slot.hpp"
#include "browser_worker/browser_actuator_connection.hpp"
#include "browser_worker/native_message_io.hpp"
#include "browser_worker/parked_action.hpp"
#include "browser_worker/worker_constants.hpp"
#include "platform/dispatch/serial_executor.hpp"
#include "tests/support/browser_action_kit.hpp"
#include "tests/support/browser_actuator_stand_in.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/native_messaging_harness.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane::browser_worker {
namespace {

// A pipe standing for the browser's end of standard output, drained as it fills; its frames are
// read back whole once the writers are done.
class OutputPipe {
public:
    // The reader thread starts in the constructor body, once the members it uses are initialised.
    // It has to drain while writers run: 200 frames of about 4 KB are far more than a pipe holds
    // by default, and a writer would block on a full pipe.
    OutputPipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read_ = fds[0];
        write_ = fds[1];
        reader_ = std::thread([this] {
            char buffer[65536];
            for (ssize_t got; (got = read(read_, buffer, sizeof buffer)) > 0;) bytes_.append(buffer, static_cast<std::size_t>(got));
        });
    }
    ~OutputPipe() {
        finish();
        close(read_);
    }
    int writeEnd() const { return write_; }
    // Ends the output first, so nothing can be written through this pipe afterwards. Damage shows
    // up as an extra or odd element in the list, which makes a comparison of counts or contents
    // fail.
    std::vector<Json> frames() {
        finish();
        std::vector<Json> out;
        std::string bytes = bytes_;
        while (bytes.size() >= 4) {
            const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
            // The length is little-endian: bytes 01 01 00 00 give 257. The top byte is widened
            // before the shift, because as an int a value of 128 or more would reach the sign bit.
            std::size_t length = h[0] | h[1] << 8 | h[2] << 16 | std::size_t{h[3]} << 24;
            // A frame cut short stays in bytes and is reported below as trailing bytes.
            if (bytes.size() < 4 + length) break;
            std::optional<Json> frame = readJSON(std::string_view(bytes).substr(4, length));
            out.push_back(frame.value_or(Json("unreadable frame")));
            bytes.erase(0, 4 + length);
        }
        if (!bytes.empty()) out.push_back("trailing bytes");
        return out;
    }

private:
    // The write end is closed before the join, since the reader's loop ends only when read reports
    // end of file or an error. Setting write_ to -1 lets frames() and the destructor both call
    // this without closing the descriptor twice.
    void finish() {
        if (write_ >= 0) close(write_);
        write_ = -1;
        if (reader_.joinable()) reader_.join();
    }

    int read_ = -1;
    int write_ = -1;
    // Filled by the reader thread and read only after finish() has joined it, which is why it
    // needs no lock.
    std::string bytes_;
    std::thread reader_;
};

TEST(BrowserActionSlot, ResultAndDeadlineEndAnActionExactlyOnce) {
    auto actions = std::make_shared<dispatch::SerialExecutor>("app.corvane.requester.browser-worker.actions");
    CorvaneBrowserActionSlot slot;
    int resultWins = 0;
    int deadlineWins = 0;
    constexpr int kTrials = 1000;
    for (int trial = 0; trial < kTrials; ++trial) {
        const std::string id = "job-" + std::to_string(trial);
        // Shared with the handler, which may still be queued when this trial's scope ends.
        auto deadlineWon = std::make_shared<std::atomic<bool>>(false);
        // Due at once: the handler races the result taken on this thread.
        ActionDeadline deadline = ActionDeadline::arm(actions, currentClock().steadyNanoseconds(), [&slot, id, deadlineWon] {
            // The handler may run before the put below. It then finds no entry under this id and
            // leaves the flag false, and the result wins the trial.
            if (slot.take(id)) *deadlineWon = true;
        });
        slot.put(id, CorvaneBrowserActionSlot::Entry{Json{{"job_id", id}}, Json::object(), deadline});
        // Yielding in every other trial gives the handler a better chance to run first, so that
        // both orders can come up.
        if (trial % 2 == 0) std::this_thread::yield();
        const bool resultWon = slot.take(id).has_value();
        if (resultWon) {
            ++resultWins;
        } else {
            // The handler empties the slot before it sets its flag, so this thread can find the
            // slot empty while the flag is still false. It therefore waits for the flag instead of
            // checking it once.
            ASSERT_TRUE(testing::eventually([&] { return deadlineWon->load(); })) << trial;
            ++deadlineWins;
        }
        // Whichever lost finds the slot empty, then and later.
        EXPECT_FALSE(slot.take(id)) << trial;
        EXPECT_FALSE(resultWon && deadlineWon->load()) << trial;
    }
    EXPECT_EQ(resultWins + deadlineWins, kTrials);
    // The queue has run every handler that was due; none of them ended an action a second time.
    auto drained = std::make_shared<std::atomic<bool>>(false);
    // On a serial queue this marker runs after the work posted before it. The wait also matters
    // for lifetime: handlers hold a reference to slot, which is destroyed before the queue.
    actions->post([drained] { *drained = true; });
    EXPECT_TRUE(testing::eventually([&] { return drained->load(); }));
}

TEST(BrowserActionSlot, TakesOnlyTheLiveIdAndNeverTheEmptyOne) {
    CorvaneBrowserActionSlot slot;
    slot.put("", CorvaneBrowserActionSlot::Entry{Json::object(), Json::object(), {}});
    EXPECT_FALSE(slot.take(""));
    slot.put("a", CorvaneBrowserActionSlot::Entry{Json{{"n", 1}}, Json::object(), {}});
    // Asking for the wrong id must not disturb the entry: the take of "a" that follows still finds
    // it.
    EXPECT_FALSE(slot.take("b"));
    std::optional<CorvaneBrowserActionSlot::Entry> taken = slot.take("a");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->job, (Json{{"n", 1}}));
    EXPECT_FALSE(slot.take("a"));
}

TEST(NativeMessageOutput, FramesFromManyThreadsStayWholeAndOversizedOnesAreNotWritten) {
    OutputPipe pipe;
    NativeMessageOutput output(pipe.writeEnd(), {});
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            // Four threads write 50 frames each, which gives the 200 expected below.
            for (int i = 0; i < 50; ++i) output.writeMessage(Json{{"t", t}, {"blob", std::string(4000, 'x')}});
        });
    }
    for (std::thread& writer : writers) writer.join();
    // The limit counts the body as written, slashes escaped: 524288 slashes become 1 MiB + 2 quotes.
    EXPECT_EQ(testing::thrownError([&] { output.writeMessage(Json{{"k", std::string(524288, '/')}}); }),
              "CorvaneBrowserWorker#2");
    // The count also covers the refused message: had its header or part of its body reached the
    // pipe, the list would not hold exactly 200 elements.
    std::vector<Json> frames = pipe.frames();
    ASSERT_EQ(frames.size(), 200u);
    for (const Json& frame : frames) EXPECT_EQ(frame["blob"].get<std::string>().size(), 4000u);
}

TEST(NativeMessageInput, ReadsWholeFramesAndTellsTheEndFromAFault) {
    // The wrapping {"k":"..."} takes 8 characters, so the body is exactly 1048576 bytes. The four
    // header bytes do not count towards the limit.
    const std::string oneMiB = "{\"k\":\"" + std::string(1048576 - 8, 'x') + "\"}";
    // Input that stops inside the four header bytes counts as a normal end, whereas input that
    // stops inside the body is an error. An array is refused under the worker's own error domain,
    // a bare number under the JSON one.
    struct Case {
        const char* name;
        std::string input;
        std::string outcome;  // "message", "end" or the error
    } cases[] = {
        {"a frame of exactly the limit", testing::nativeMessagingHeader(1048576) + oneMiB, "message"},
        {"one header byte", std::string(1, '\x01'), "end"},
        {"three header bytes", std::string("\x01\x00\x00", 3), "end"},
        {"zero length", testing::nativeMessagingHeader(0), "CorvaneBrowserWorker#1"},
        {"above the limit", testing::nativeMessagingHeader(1048577), "CorvaneBrowserWorker#1"},
        {"cut inside the body", testing::nativeMessagingHeader(5) + "{}", "CorvaneBrowserWorker#1"},
        {"an array", testing::nativeMessagingHeader(2) + "[]", "CorvaneBrowserWorker#1"},
        {"a number", testing::nativeMessagingHeader(1) + "7", "CorvaneJSON#2"},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        // Asks for 2 MiB, more than the largest input of 1048580 bytes. With a smaller pipe the
        // blocking writes still complete while the reader drains it.
        fcntl(fds[1], F_SETPIPE_SZ, 2 << 20);
        // Written in two pieces, so the reader sees short reads.
        std::thread writer([&] {
            std::size_t half = c.input.size() / 2;
            EXPECT_EQ(write(fds[1], c.input.data(), half), static_cast<ssize_t>(half));
            std::this_thread::yield();
            EXPECT_EQ(write(fds[1], c.input.data() + half, c.input.size() - half), static_cast<ssize_t>(c.input.size() - half));
            // Gives the reader its end of file; without it, the inputs that are cut short would
            // leave readMessage waiting for more bytes.
            close(fds[1]);
        });
        std::string outcome;
        try {
            outcome = readMessage(fds[0]) ? "message" : "end";
        } catch (const CorvaneError& error) {
            outcome = error.domain() + "#" + std::to_string(error.code());
        }
        // Joined before the read end is closed. A refused header makes the reader stop early, and
        // a writer still busy on a pipe with no reader would raise SIGPIPE.
        writer.join();
        close(fds[0]);
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
}

// The worker's client and its action start against the stand-in service, in this process.
class WorkerAgainstStandIn : public ::testing::Test {
protected:
    testing::TemporaryHome home;
    testing::BrowserActuatorStandIn actuator;
    std::unique_ptr<BrowserActuatorConnection> connection = BrowserActuatorConnection::toActuator(kActuatorReplyWaitMilliseconds);
};

TEST_F(WorkerAgainstStandIn, ACallWithoutAnswerFailsAfterFortySeconds) {
    testing::InstalledManualClock clock;
    actuator.script("browserHello:withReply:", testing::BrowserActuatorStandIn::silence());
    auto waiting = std::async(std::launch::async, [&] {
        return testing::thrownError([&] { connection->submitBrowserMessage(Json{{"type", "hello"}}); });
    });
    ASSERT_TRUE(actuator.waitForCalls("browserHello:withReply:", 1));
    // The clock may move only once the client is waiting on it; an earlier step could pass before
    // the client has fixed its deadline.
    ASSERT_TRUE(testing::eventually([&] { return clock->waiterCount() > 0; }));
    clock->advanceMilliseconds(kActuatorReplyWaitMilliseconds - 1);
    // One millisecond short of the limit on the manual clock, the call must still be open. The 50
    // ms here are real time, a short chance for a premature failure to show.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock->advanceMilliseconds(1);
    EXPECT_EQ(waiting.get(), "CorvaneBrowserWorker#4");
}

TEST_F(WorkerAgainstStandIn, AParkEndsOnceWithNothingWhenTheServiceGoes) {
    std::atomic<int> completions{0};
    std::atomic<bool> withAnswer{false};
    connection->park("channel-1", [&](std::optional<Json> answer) {
        // Stored before the counter goes up, so a thread that sees completions at 1 also sees the
        // final withAnswer.
        withAnswer = answer.has_value();
        ++completions;
    });
    ASSERT_TRUE(actuator.waitForCalls("parkBrowserAction:withReply:", 1));
    EXPECT_EQ(actuator.argumentsOf("parkBrowserAction:withReply:")[0], (Json{{"browser_channel_id", "channel-1"}}));
    // Stopped only after the park has arrived, so the test covers a service lost during the wait
    // and not one that could not be reached.
    actuator.stop();
    ASSERT_TRUE(testing::eventually([&] { return completions.load() == 1; }));
    EXPECT_FALSE(withAnswer);
    EXPECT_TRUE(testing::staysFalse([&] { return completions.load() > 1; }));
}

TEST_F(WorkerAgainstStandIn, AnOpenedPackageWithoutItsValueIsRefused) {
    actuator.script("openPackage:withReply:", testing::BrowserActuatorStandIn::reply({{"authorized", true}}));
    EXPECT_EQ(testing::thrownError([&] { connection->open(Json::object(), Json::object(), Json::object()); }),
              "CorvaneBrowserWorker#5");
    // A refusal by the service has its own error code, distinct from an authorized reply that
    // lacks the value.
    actuator.script("openPackage:withReply:", testing::BrowserActuatorStandIn::reply({{"authorized", false}, {"reason_code", "x"}}));
    EXPECT_EQ(testing::thrownError([&] { connection->open(Json::object(), Json::object(), Json::object()); }),
              "CorvaneBrowserWorker#9");
}

TEST_F(WorkerAgainstStandIn, TheSecretFrameIsNotWrittenOnceTheDeadlinePassed) {
    testing::InstalledManualClock clock;
    OutputPipe pipe;
    NativeMessageOutput output(pipe.writeEnd(), {});
    CorvaneBrowserActionSlot slot;
    auto actions = std::make_shared<dispatch::SerialExecutor>("app.corvane.requester.browser-worker.actions");
    BrowserWorkerContext context{*connection, slot, output, actions, BrowserWorkerLimits{}};
    const Json answer = testing::parkAnswerWith(testing::sampleJob("job-9", "login", true, false),
                                                Json::array({testing::sampleContextFor(testing::sampleDestination())}));
    // The park was answered 30 s ago: the exact-use step took the whole time.
    const std::int64_t answeredAt = clock->steadyNanoseconds() - kCorvaneBrowserOperationDeadlineMilliseconds * 1'000'000;
    startParkedBrowserAction(answer, answeredAt, context);
    // Comparing the whole list shows that the failure frame is the sole output, with no frame
    // carrying the secret before or after it. The service is told the same stage, and the slot no
    // longer holds the job.
    EXPECT_EQ(pipe.frames(), std::vector<Json>{actionFailedFrame("job-9", "deadline_exceeded")});
    EXPECT_EQ(actuator.argumentsOf("acknowledgeBrowserAction:withReply:").at(0)["stage"], "deadline_exceeded");
    EXPECT_FALSE(slot.take("job-9"));
}

}  // namespace
}  // namespace corvane::browser_worker
