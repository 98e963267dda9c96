/*
 * Tests deadline waits on a hand-moved clock and on the real one. The fixture installs a fresh
 * manual clock for each of its tests; a second thread then blocks in the wait while the test
 * thread moves the clock or notifies, and reports back through an atomic outcome. Waiting for the
 * clock to count one waiter comes first, so that the action meets a wait already under way.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock/clock.hpp"
#include "platform/clock/manual_clock.hpp"
#include "tests/support/eventually.hpp"

namespace corvane {
namespace {

using testing::eventually;
using testing::staysFalse;

class ManualClockWait : public ::testing::Test {
protected:
    void SetUp() override { installClock(clock_); }
    // The tests below that use no fixture need the real clock back.
    void TearDown() override { installClock(nullptr); }
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(ManualClockWait, MovingTheClockEndsAWaitAtItsDeadlineAndNotBefore) {
    std::mutex mutex;
    std::condition_variable condition;
    // -1 while the wait lasts, then 0 for a passed deadline or 1 for a fulfilled predicate.
    std::atomic<int> outcome{-1};
    std::int64_t deadline = steadyDeadlineAfterMilliseconds(40'000);
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        outcome = waitUntilDeadline(lock, condition, deadline, [] { return false; }) ? 1 : 0;
    });
    ASSERT_TRUE(eventually([&] { return clock_->waiterCount() == 1; }));
    // One millisecond short of the deadline: 39,999 of 40,000; the next step lands exactly on it.
    clock_->advanceMilliseconds(39'999);
    EXPECT_TRUE(staysFalse([&] { return outcome != -1; }));
    clock_->advanceMilliseconds(1);
    EXPECT_TRUE(eventually([&] { return outcome == 0; }));
    waiter.join();
    EXPECT_EQ(clock_->waiterCount(), 0);
}

TEST_F(ManualClockWait, ANotifiedConditionEndsAWaitWithoutMovingTheClock) {
    std::mutex mutex;
    std::condition_variable condition;
    bool ready = false;
    std::atomic<int> outcome{-1};
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        outcome = waitUntilDeadline(lock, condition, kNoDeadline, [&] { return ready; }) ? 1 : 0;
    });
    ASSERT_TRUE(eventually([&] { return clock_->waiterCount() == 1; }));
    {
        // Setting the flag under the mutex keeps it from falling between the waiter's predicate
        // check and its sleep, where the notification would be lost.
        std::lock_guard<std::mutex> guard(mutex);
        ready = true;
    }
    condition.notify_all();
    EXPECT_TRUE(eventually([&] { return outcome == 1; }));
    waiter.join();
}

TEST(SystemClockWait, WaitsOnTheRealClock) {
    std::mutex mutex;
    std::condition_variable condition;
    std::unique_lock<std::mutex> lock(mutex);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitUntilDeadline(lock, condition, steadyDeadlineAfterMilliseconds(20), [] { return false; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    // Nobody notifies here, so the predicate must be checked before sleeping.
    EXPECT_TRUE(waitUntilDeadline(lock, condition, kNoDeadline, [] { return true; }));
}

TEST(ClockDeadlines, SaturateInsteadOfOverflowing) {
    // This many milliseconds, counted in nanoseconds, exceeds 64 bits.
    EXPECT_EQ(steadyDeadlineAfterMilliseconds(std::numeric_limits<std::int64_t>::max()), kNoDeadline);
    std::int64_t past = steadyDeadlineAfterMilliseconds(-5);
    EXPECT_LE(past, currentClock().steadyNanoseconds());
}

}  // namespace
}  // namespace corvane
