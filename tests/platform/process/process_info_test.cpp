#include <gtest/gtest.h>

#include <unistd.h>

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

TEST(ProcessStat, OwnProcessIsStableAcrossReadings) {
    auto first = readProcessStat(getpid());
    auto second = readProcessStat(getpid());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->parent, getppid());
    EXPECT_EQ(first->startTimeNanoseconds, second->startTimeNanoseconds);
    EXPECT_GT(first->startTimeNanoseconds, bootTimeNanoseconds());
}

TEST(ArgumentAreaFromCommandLine, KeepsAnUnterminatedTailUnterminated) {
    Bytes area = argumentAreaFromCommandLine("/x", std::string_view("a\0b", 3));
    EXPECT_EQ(area, (Bytes{2, 0, 0, 0, '/', 'x', 0, 'a', 0, 'b'}));
}

}  // namespace
}  // namespace corvane::process
