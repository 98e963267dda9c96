#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

// A schedule slowed between handing a tick on and setting the timer's next deadline, as a busy
// machine slows it: a move of the clock made meanwhile waits for that deadline, so it is a tick of
// its own and not merged into the one handed on.
TEST_F(ManualTime, AMoveWaitsUntilTheScheduleHasSetTheNextDeadlineFromItsLastReading) {
    // Holds the schedule in its hand-on of the first tick until the clock moves, or for a while
    // when the move waits for the schedule; runs each tick as it is handed on, so the first has
    // ended before the schedule sets its next deadline (a tick still running when the next falls
    // due takes that one in, which is not what this test looks at).
    struct SlowExecutor final : Executor {
        explicit SlowExecutor(ManualClock& moved) : clock(moved) {}
        void post(Task task) override {
            const std::int64_t before = clock.steadyNanoseconds();
            if (++posted == 1) {
                handingOn = true;
                const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
                while (clock.steadyNanoseconds() == before && std::chrono::steady_clock::now() < limit) {
                    std::this_thread::yield();
                }
            }
            task();
        }
        ManualClock& clock;
        std::atomic<int> posted{0};
        std::atomic<bool> handingOn{false};
    };
    auto executor = std::make_shared<SlowExecutor>(*clock_);
    std::atomic<int> ticks{0};
    Timer timer(executor, 0, 1000, [&] { ++ticks; });
    ASSERT_TRUE(eventually([&] { return executor->handingOn.load(); }));
    clock_->advanceMilliseconds(1000);
    EXPECT_TRUE(eventually([&] { return ticks == 2; }));
    EXPECT_EQ(executor->posted, 2);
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

TEST_F(ManualTime, TimersTickInTheOrderOfTheirDeadlinesEachAtItsOwn) {
    auto executor = std::make_shared<SerialExecutor>("test.order");
    std::mutex mutex;
    std::vector<int> order;
    const auto ticked = [&] {
        std::lock_guard<std::mutex> guard(mutex);
        return order.size();
    };
    // Created out of order: timer i falls due (i + 1) × 100 ms from now, then every minute.
    constexpr std::int64_t kStepMillis = 100;
    constexpr std::int64_t kIntervalMillis = 60'000;
    const std::vector<int> created{7, 2, 11, 0, 5, 9, 1, 3, 10, 6, 4, 8};
    std::vector<std::unique_ptr<Timer>> timers;
    for (int i : created) {
        timers.push_back(std::make_unique<Timer>(executor, kStepMillis * (i + 1), kIntervalMillis, [&, i] {
            std::lock_guard<std::mutex> guard(mutex);
            order.push_back(i);
        }));
    }
    // The timer thread may still be waking for a timer created last and not yet waiting again:
    // wait for it to wait, then check that no second thread ever waits beside it.
    ASSERT_TRUE(eventually([&] { return clock_->waiterCount() == 1; }));
    EXPECT_TRUE(staysFalse([&] { return clock_->waiterCount() > 1; })) << "one thread times every timer";

    // Each at its own deadline, not a moment before.
    for (std::size_t step = 0; step < created.size(); ++step) {
        clock_->advanceMilliseconds(kStepMillis - 1);
        EXPECT_TRUE(staysFalse([&] { return ticked() > step; }));
        clock_->advanceMilliseconds(1);
        EXPECT_TRUE(eventually([&] { return ticked() == step + 1; }));
    }
    // All twelve due at once: queued in the order of their deadlines.
    clock_->advanceMilliseconds(kIntervalMillis);
    ASSERT_TRUE(eventually([&] { return ticked() == 2 * created.size(); }));
    std::lock_guard<std::mutex> guard(mutex);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int>(i % created.size())) << i;
}

// A timer without an executor runs its ticks on the thread of waiting ticks: one that waits holds
// up none of the schedule's timers, and the ticks it outlasts merge into it.
TEST_F(ManualTime, ATickThatWaitsRunsOnItsOwnThreadAndHoldsUpNoQueuedTimer) {
    auto executor = std::make_shared<SerialExecutor>("test.queued");
    Latch release(1);
    std::atomic<int> waitingTicks{0};
    std::atomic<int> queuedTicks{0};
    std::mutex mutex;
    std::string waitingThread;
    {
        Timer waiting(0, 1000, [&] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                std::lock_guard<std::mutex> guard(mutex);
                waitingThread = name;
            }
            if (++waitingTicks == 1) release.wait(generousDeadline());
        });
        Timer queued(executor, 0, 1000, [&] { ++queuedTicks; });
        ASSERT_TRUE(eventually([&] { return waitingTicks == 1 && queuedTicks == 1; }));

        // The first waiting tick holds its thread through three intervals; the queued timer ticks on.
        for (int i = 2; i <= 4; ++i) {
            clock_->advanceMilliseconds(1000);
            EXPECT_TRUE(eventually([&] { return queuedTicks == i; })) << i;
        }
        EXPECT_EQ(waitingTicks, 1);
        release.countDown();
        EXPECT_TRUE(staysFalse([&] { return waitingTicks > 1; })) << "the ticks it outlasted merged into it";
        clock_->advanceMilliseconds(1000);
        EXPECT_TRUE(eventually([&] { return waitingTicks == 2; }));
        EXPECT_EQ(waiting.ticksStarted(), 2);
    }
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(waitingThread, "timers.waiting");
}

// Counts what it is given and runs it on a serial executor of its own.
class CountingExecutor final : public Executor {
public:
    void post(Task task) override {
        ++posted;
        inner_.post(std::move(task));
    }
    std::atomic<int> posted{0};

private:
    SerialExecutor inner_{"test.counting"};
};

TEST_F(ManualTime, NoTickStartsAfterACancelAndNothingIsQueuedAfterADestructionRacingTheFiring) {
    // The clock runs on in one-millisecond steps while timers of a one-millisecond interval are
    // cancelled and destroyed, so the schedule is firing them at that moment.
    struct Mover {
        explicit Mover(ManualClock& clock)
            : thread([this, &clock] {
                  while (moving) {
                      clock.advanceMilliseconds(1);
                      std::this_thread::yield();
                  }
              }) {}
        ~Mover() {
            moving = false;
            thread.join();
        }
        std::atomic<bool> moving{true};
        std::thread thread;
    } mover(*clock_);
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        auto executor = std::make_shared<CountingExecutor>();
        auto ticks = std::make_shared<std::atomic<int>>(0);
        auto timer = std::make_unique<Timer>(executor, 0, 1, [ticks] { ++*ticks; });
        ASSERT_TRUE(eventually([&] { return *ticks >= 2; }));
        if (round % 2 == 1) {
            timer->cancel();
            const std::int64_t started = timer->ticksStarted();
            EXPECT_TRUE(staysFalse([&] { return timer->ticksStarted() != started; }, std::chrono::milliseconds(2)));
        }
        timer.reset();
        const int posted = executor->posted;
        EXPECT_TRUE(staysFalse([&] { return executor->posted != posted; }, std::chrono::milliseconds(2))) << round;
    }
}

TEST_F(ManualTime, ATickThatReplacesItsOwnTimerArmsTheNextOne) {
    auto executor = std::make_shared<SerialExecutor>("test.rearm");
    constexpr std::int64_t kDelayMillis = 500;
    std::mutex mutex;
    std::unique_ptr<Timer> current;
    std::atomic<int> fired{0};
    // Runs on the executor for every tick but the first arming: the timer that ticked goes while
    // its own tick runs, and the next one is armed from there.
    std::function<void()> arm = [&] {
        std::lock_guard<std::mutex> guard(mutex);
        current = std::make_unique<Timer>(executor, kDelayMillis, 60'000, [&] {
            arm();
            ++fired;
        });
    };
    arm();
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(eventually([&] { return clock_->waiterCount() == 1; }));
        clock_->advanceMilliseconds(kDelayMillis - 1);
        EXPECT_TRUE(staysFalse([&] { return fired >= i; }));
        clock_->advanceMilliseconds(1);
        ASSERT_TRUE(eventually([&] { return fired == i; }));
    }
    std::lock_guard<std::mutex> guard(mutex);
    current.reset();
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

// Delayed tasks made out of order run once each, at their own deadlines, timed by the one thread
// that times the repeating timers: none starts a thread of its own.
TEST_F(ManualTime, DelayedTasksRunOnceEachAtTheirOwnDeadlinesTimedByOneThread) {
    auto executor = std::make_shared<SerialExecutor>("test.after.order");
    std::mutex mutex;
    std::vector<int> order;
    const auto ran = [&] {
        std::lock_guard<std::mutex> guard(mutex);
        return order.size();
    };
    constexpr std::int64_t kStepMillis = 100;
    const std::vector<int> created{5, 2, 7, 0, 3, 6, 1, 4};
    for (int i : created) {
        postAfter(executor, kStepMillis * (i + 1), [&, i] {
            std::lock_guard<std::mutex> guard(mutex);
            order.push_back(i);
        });
    }
    // Read over a window, as the timers' count is: the timing thread leaves its wait for a moment
    // at each task added.
    ASSERT_TRUE(eventually([&] { return clock_->waiterCount() == 1; }));
    EXPECT_TRUE(staysFalse([&] { return clock_->waiterCount() > 1; })) << "one thread times every delayed task";
    for (std::size_t step = 0; step < created.size(); ++step) {
        clock_->advanceMilliseconds(kStepMillis - 1);
        EXPECT_TRUE(staysFalse([&] { return ran() > step; }));
        clock_->advanceMilliseconds(1);
        EXPECT_TRUE(eventually([&] { return ran() == step + 1; }));
    }
    // Once each: nothing is left to time.
    EXPECT_TRUE(eventually([&] { return clock_->waiterCount() == 0; }));
    clock_->advanceMilliseconds(60'000);
    EXPECT_TRUE(staysFalse([&] { return ran() > created.size(); }));
    std::lock_guard<std::mutex> guard(mutex);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int>(i)) << i;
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
