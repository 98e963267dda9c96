#include <gtest/gtest.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/process/process_info.hpp"

namespace corvane::process {
namespace {

TEST(ProcessStat, FieldsAfterTheLastParenthesis) {
    // A command name holding ") " and spaces must not shift the fields.
    std::string text = "1234 (evil) 1 2 (x) S 77 1234 1234 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 250 1000 10";
    auto stat = parseProcessStat(text, 1'000'000'000'000'000'000, 100);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->parent, 77);
    EXPECT_EQ(stat->startTimeNanoseconds, 1'000'000'000'000'000'000 + 2'500'000'000);
    EXPECT_FALSE(parseProcessStat("1234 (x) S 77", 0, 100));
    EXPECT_FALSE(parseProcessStat("1234 x S", 0, 100));
}

TEST(ProcessStat, AStartTimeBeyondTheRangeGivesNone) {
    struct Case {
        const char* name;
        const char* startTicks;
        std::int64_t bootTime;
        long ticksPerSecond;
        std::optional<std::int64_t> startTime;
    };
    constexpr std::int64_t kBoot = 1'700'000'000'000'000'000;
    const Case cases[] = {
        {"largest field", "18446744073709551615", 0, 100, std::nullopt},
        {"past the range with a real boot time", "800000000000", kBoot, 100, std::nullopt},
        {"seconds overflow nanoseconds", "922337203700", 0, 100, std::nullopt},
        {"sum past the range", "100", INT64_MAX - 999'999'999, 100, std::nullopt},
        {"remainder overflow with a huge tick rate", "9223372036854775806", 0, INT64_MAX, std::nullopt},
        {"last representable second", "9223372036", 0, 1, 9'223'372'036'000'000'000},
        {"ordinary process", "250", kBoot, 100, kBoot + 2'500'000'000},
    };
    for (const Case& c : cases) {
        std::string text = std::string("1 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 ") + c.startTicks + " 0";
        auto stat = parseProcessStat(text, c.bootTime, c.ticksPerSecond);
        if (!c.startTime) {
            EXPECT_FALSE(stat) << c.name;
            continue;
        }
        ASSERT_TRUE(stat) << c.name;
        EXPECT_EQ(stat->startTimeNanoseconds, *c.startTime) << c.name;
    }
}

TEST(ProcessStat, OwnProcessIsStableAcrossReadings) {
    auto first = readProcessStat(getpid());
    auto second = readProcessStat(getpid());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->parent, getppid());
    EXPECT_EQ(first->startTimeNanoseconds, second->startTimeNanoseconds);
    EXPECT_GT(first->startTimeNanoseconds, bootTimeNanoseconds());
}

// A process started after a wall-clock reading: its start time with the boot time's shortfall
// falls between that reading (less the clock tick the start is counted in) and a reading after it.
// The whole-second boot time alone puts it up to a second too early, before the first reading.
TEST(ProcessStat, AStartTimeWithTheShortfallFallsWhenTheProcessStarted) {
    auto wallNanoseconds = [] {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    };
    const std::int64_t tick = 1'000'000'000 / sysconf(_SC_CLK_TCK);
    const std::int64_t before = wallNanoseconds();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    // An exited child keeps its /proc entry until it is waited for.
    const auto stat = readProcessStat(child);
    const std::int64_t after = wallNanoseconds();
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(stat);
    const std::int64_t shortfall = bootTimeShortfallNanoseconds();
    EXPECT_GE(shortfall, 0);
    EXPECT_LT(shortfall, 1'000'000'000);
    EXPECT_GE(stat->startTimeNanoseconds + shortfall, before - tick);
    EXPECT_LE(stat->startTimeNanoseconds + shortfall, after);
}

TEST(ArgumentAreaFromCommandLine, KeepsAnUnterminatedTailUnterminated) {
    Bytes area = argumentAreaFromCommandLine("/x", std::string_view("a\0b", 3));
    EXPECT_EQ(area, (Bytes{2, 0, 0, 0, '/', 'x', 0, 'a', 0, 'b'}));
}

}  // namespace
}  // namespace corvane::process
