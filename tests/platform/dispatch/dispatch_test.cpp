#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock/manual_clock.hpp"
#include "platform/dispatch/global_executor.hpp"
#include "platform/dispatch/semaphore.hpp"
#include "platform/dispatch/serial_executor.hpp"
#include "platform/dispatch/timer.hpp"
#include "tests/support/eventually.hpp"

namespace corvane::dispatch {
namespace {

using testing::eventually;
using testing::staysFalse;

// A deadline for waits that only a fault lets expire, on whatever clock is installed.
std::int64_t generousDeadline() { return steadyDeadlineAfterMilliseconds(10'000); }

TEST(SerialExecutor, RunsTasksOneAtATimeInOrderOnItsOwnThread) {
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> allOnExecutor{true};
    Latch done(1);
    {
        SerialExecutor executor("test.serial");
        EXPECT_FALSE(executor.isCurrent());
        for (int i = 0; i < 50; ++i) {
            executor.post([&, i] {
                if (running.fetch_add(1) != 0) overlapped = true;
                if (!executor.isCurrent()) allOnExecutor = false;
                order.push_back(i);
                std::this_thread::yield();
                running.fetch_sub(1);
            });
        }
        executor.post([&] { done.countDown(); });
        ASSERT_TRUE(done.wait(generousDeadline()));
    }
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(allOnExecutor);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(SerialExecutor, ReleasedByItsOwnTaskFinishesWithoutDeadlock) {
    Latch released(1);
    auto executor = std::make_shared<SerialExecutor>("test.self-release");
    std::shared_ptr<SerialExecutor>* holder = new std::shared_ptr<SerialExecutor>(executor);
    executor.reset();
    (*holder)->post([holder, &released] {
        delete holder;
        released.countDown();
    });
    EXPECT_TRUE(released.wait(generousDeadline()));
}

TEST(GlobalExecutor, RunsTasksThatWaitForEachOtherConcurrently) {
    // Eight tasks that each wait for all eight: a pool that did not grow past its busy threads
    // would never finish them.
    constexpr int kTasks = 8;
    auto allStarted = std::make_shared<Latch>(kTasks);
    auto finished = std::make_shared<Latch>(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        globalExecutor(QualityOfService::utility).post([allStarted, finished] {
            allStarted->countDown();
            if (allStarted->wait(generousDeadline())) finished->countDown();
        });
    }
    EXPECT_TRUE(finished->wait(generousDeadline()));
}

class ManualTime : public ::testing::Test {
protected:
    void SetUp() override { installClock(clock_); }
    void TearDown() override { installClock(nullptr); }
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(ManualTime, TimerTicksFirstAfterTheDelayThenEveryIntervalAndMergesMissedTicks) {
    auto executor = std::make_shared<SerialExecutor>("test.timer");
    std::atomic<int> ticks{0};
    Timer timer(executor, 250, 1000, [&] { ++ticks; });
    ASSERT_TRUE(eventually([&] { return clock_->waiterCount() == 1; }));

    clock_->advanceMilliseconds(249);
    EXPECT_TRUE(staysFalse([&] { return ticks > 0; }));
    clock_->advanceMilliseconds(1);
    EXPECT_TRUE(eventually([&] { return ticks == 1; }));
    clock_->advanceMilliseconds(999);
    EXPECT_TRUE(staysFalse([&] { return ticks > 1; }));
    clock_->advanceMilliseconds(1);
    EXPECT_TRUE(eventually([&] { return ticks == 2; }));
    // Ten intervals at once: one tick, not ten.
    clock_->advanceMilliseconds(10'000);
    EXPECT_TRUE(eventually([&] { return ticks == 3; }));
    EXPECT_TRUE(staysFalse([&] { return ticks > 3; }));

    timer.cancel();
    clock_->advanceMilliseconds(5'000);
    EXPECT_TRUE(staysFalse([&] { return ticks > 3; }));
    EXPECT_EQ(timer.ticksStarted(), 3);
}

TEST_F(ManualTime, TimerNeverRunsATickAlongsideThePreviousOne) {
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    Latch release(1);
    std::atomic<int> ticks{0};
    std::atomic<int> finished{0};
    // The global pool would run two ticks at once if the timer let it.
    std::shared_ptr<Executor> pool(&globalExecutor(QualityOfService::utility), [](Executor*) {});
    {
        Timer timer(pool, 0, 1000, [&] {
            if (running.fetch_add(1) != 0) overlapped = true;
            ++ticks;
            release.wait(generousDeadline());
            running.fetch_sub(1);
            ++finished;
        });
        ASSERT_TRUE(eventually([&] { return ticks == 1; }));
        for (int i = 0; i < 5; ++i) clock_->advanceMilliseconds(1000);
        EXPECT_TRUE(staysFalse([&] { return ticks > 1; }));
        release.countDown();
        ASSERT_TRUE(eventually([&] { return finished == 1; }));
        clock_->advanceMilliseconds(1000);
        EXPECT_TRUE(eventually([&] { return ticks == 2; }));
    }
    // A tick that is running when the timer goes finishes on its executor: wait for it before
    // what it uses goes out of scope.
    EXPECT_TRUE(eventually([&] { return finished == ticks; }));
    EXPECT_FALSE(overlapped);
}

TEST_F(ManualTime, PostAfterRunsOnceTheClockReachesTheDelay) {
    auto executor = std::make_shared<SerialExecutor>("test.after");
    std::atomic<bool> ran{false};
    postAfter(executor, 1200, [&] { ran = true; });
    ASSERT_TRUE(eventually([&] { return clock_->waiterCount() == 1; }));
    clock_->advanceMilliseconds(1199);
    EXPECT_TRUE(staysFalse([&] { return ran.load(); }));
    clock_->advanceMilliseconds(1);
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST_F(ManualTime, SemaphoreWaitEndsBySignalOrAtItsDeadline) {
    Semaphore semaphore;
    std::atomic<int> outcome{-1};
    std::thread waiter([&] { outcome = semaphore.wait(steadyDeadlineAfterMilliseconds(15'000)) ? 1 : 0; });
    ASSERT_TRUE(eventually([&] { return clock_->waiterCount() == 1; }));
    clock_->advanceMilliseconds(14'999);
    EXPECT_TRUE(staysFalse([&] { return outcome != -1; }));
    clock_->advanceMilliseconds(1);
    EXPECT_TRUE(eventually([&] { return outcome == 0; }));
    waiter.join();

    // A signal before the wait is kept; each signal lets exactly one wait through.
    semaphore.signal();
    EXPECT_TRUE(semaphore.wait(steadyDeadlineAfterMilliseconds(0)));
    EXPECT_FALSE(semaphore.wait(steadyDeadlineAfterMilliseconds(0)));
    std::thread signaller([&] { semaphore.signal(); });
    EXPECT_TRUE(semaphore.wait(kNoDeadline));
    signaller.join();
}

TEST_F(ManualTime, LatchOpensAfterItsCountAndNotBefore) {
    Latch latch(2);
    latch.countDown();
    EXPECT_FALSE(latch.isOpen());
    EXPECT_FALSE(latch.wait(steadyDeadlineAfterMilliseconds(0)));
    latch.countDown();
    latch.countDown();
    EXPECT_TRUE(latch.isOpen());
    EXPECT_TRUE(latch.wait(kNoDeadline));
}

}  // namespace
}  // namespace corvane::dispatch
