#include "platform/clock/clock.hpp"

#include "platform/clock/clock_followers.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace corvane {

namespace {

// How often the generic wait re-reads a clock that cannot wake its waiters by itself.
constexpr auto kGenericWaitSlice = std::chrono::milliseconds(5);

#ifdef CORVANE_TESTING
// A test build's shift of this process's wall clock, read once from CORVANE_TEST_WALL_CLOCK_OFFSET_MS:
// a test of a real program moves its time past a limit (an invitation's expiry) instead of
// waiting for it. A year either way is more than any limit of the system; anything else reads as 0.
constexpr std::int64_t kLargestTestWallClockOffsetMillis = 366LL * 24 * 60 * 60 * 1000;

std::int64_t testWallClockOffsetNanoseconds() {
    static const std::int64_t offset = [] {
        const char* text = std::getenv("CORVANE_TEST_WALL_CLOCK_OFFSET_MS");
        if (text == nullptr || *text == '\0') return std::int64_t{0};
        char* end = nullptr;
        errno = 0;
        long long milliseconds = std::strtoll(text, &end, 10);
        if (errno != 0 || *end != '\0' || milliseconds > kLargestTestWallClockOffsetMillis ||
            milliseconds < -kLargestTestWallClockOffsetMillis) {
            return std::int64_t{0};
        }
        return static_cast<std::int64_t>(milliseconds) * 1'000'000;
    }();
    return offset;
}
#endif

}  // namespace

bool Clock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                      std::int64_t steadyDeadline, const std::function<bool()>& ready) {
    while (!ready() && steadyNanoseconds() < steadyDeadline) condition.wait_for(lock, kGenericWaitSlice);
    return ready();
}

std::int64_t SystemClock::wallNanoseconds() const {
    std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
#ifdef CORVANE_TESTING
    now += testWallClockOffsetNanoseconds();
#endif
    return now;
}

std::int64_t SystemClock::steadyNanoseconds() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool SystemClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                            std::int64_t steadyDeadline, const std::function<bool()>& ready) {
    if (steadyDeadline == kNoDeadline) {
        condition.wait(lock, ready);
        return true;
    }
    // steadyNanoseconds() reads steady_clock, so the deadline is a steady_clock time point.
    std::chrono::steady_clock::time_point deadline{
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(steadyDeadline))};
    return condition.wait_until(lock, deadline, ready);
}

namespace {

// Neither is ever destroyed: a detached thread (the timer schedule's) may read the clock while the
// process exits and its static objects are torn down.
std::mutex& clockMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::shared_ptr<Clock>& installedClock() {
    static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return *clock;
}

}  // namespace

std::shared_ptr<Clock> currentClockShared() {
    std::lock_guard<std::mutex> lock(clockMutex());
    return installedClock();
}

Clock& currentClock() {
    // The installed clock lives until it is replaced; tests replace it only between cases.
    std::lock_guard<std::mutex> lock(clockMutex());
    return *installedClock();
}

void installClock(std::shared_ptr<Clock> clock) {
    std::lock_guard<std::mutex> lock(clockMutex());
    installedClock() = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

std::int64_t steadyDeadlineAfterMilliseconds(std::int64_t milliseconds) {
    std::int64_t now = currentClock().steadyNanoseconds();
    if (milliseconds < 0) return now;
    if (milliseconds > (kNoDeadline - now) / 1'000'000) return kNoDeadline;
    return now + milliseconds * 1'000'000;
}

namespace {

thread_local ClockFollower* thisThreadFollower = nullptr;

std::vector<ClockFollower*>& followers() {
    static auto* registered = new std::vector<ClockFollower*>;
    return *registered;
}

}  // namespace

std::mutex& clockFollowersMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

const std::vector<ClockFollower*>& clockFollowersLocked() { return followers(); }

ClockFollower* thisThreadClockFollower() { return thisThreadFollower; }

void followClockDeadlinesOnThisThread() {
    if (thisThreadFollower != nullptr) return;
    // Never freed: the thread and its record last as long as the process.
    auto* follower = new ClockFollower;
    std::lock_guard<std::mutex> guard(clockFollowersMutex());
    followers().push_back(follower);
    thisThreadFollower = follower;
}

bool waitUntilDeadline(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                       std::int64_t steadyDeadline, const std::function<bool()>& ready) {
    std::shared_ptr<Clock> clock = currentClockShared();
    ClockFollower* follower = thisThreadFollower;
    if (follower == nullptr) return clock->waitUntil(lock, condition, steadyDeadline, ready);
    {
        std::lock_guard<std::mutex> guard(clockFollowersMutex());
        *follower = ClockFollower{clock.get(), true, lock.mutex(), &ready, steadyDeadline};
    }
    const bool readied = clock->waitUntil(lock, condition, steadyDeadline, ready);
    std::lock_guard<std::mutex> guard(clockFollowersMutex());
    follower->inWait = false;
    follower->mutex = nullptr;
    follower->ready = nullptr;
    return readied;
}

void waitWithoutClock(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                      const std::function<bool()>& ready) {
    if (ClockFollower* follower = thisThreadFollower; follower != nullptr) {
        std::lock_guard<std::mutex> guard(clockFollowersMutex());
        *follower = ClockFollower{};
    }
    condition.wait(lock, ready);
}

namespace {

// The instant as UTC text to the second, with its milliseconds (".123") before the "Z" when asked.
std::string utcText(std::int64_t epochMilliseconds, bool withMilliseconds) {
    const std::int64_t below = ((epochMilliseconds % 1000) + 1000) % 1000;
    std::time_t seconds = static_cast<std::time_t>((epochMilliseconds - below) / 1000);
    std::tm parts {};
    char text[32] = {};
    if (gmtime_r(&seconds, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts) == 0) {
        return std::to_string(epochMilliseconds) + " ms";
    }
    std::string result = text;
    if (withMilliseconds) {
        char fraction[8] = {};
        std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(below));
        result += fraction;
    }
    return result + "Z";
}

}  // namespace

std::string utcTimestampText(std::int64_t epochMilliseconds) { return utcText(epochMilliseconds, false); }

std::string utcMillisecondTimestampText(std::int64_t epochMilliseconds) { return utcText(epochMilliseconds, true); }

}  // namespace corvane
