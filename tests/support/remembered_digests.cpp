/*
 * Waits until the kernel's coarse clock has passed a file's last change, and uses that wait to run
 * a table of changes against a check, telling a fresh verdict from a kept one by how far the
 * full-run counter moves.
 */
#include "tests/support/remembered_digests.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include "tests/support/file_times.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::testing {

void RememberedDigests::letSettle(const std::string& path) {
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
    const std::int64_t latest = lastChangedAt(status);
    struct timespec now {};
    // Equal times keep waiting too, because another change within the same clock tick could carry
    // the same time and go unnoticed.
    while (::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && nanoseconds(now) <= latest) {
        ::sched_yield();
    }
}

void expectEveryChangeHeard(const std::vector<KeptFactChange>& changes, const std::string& probe,
                            const std::function<std::string()>& check,
                            const std::function<std::uint64_t()>& fullRuns) {
    for (const KeptFactChange& step : changes) {
        step.change();
        writeTextFile(probe, step.name, 0600);
        RememberedDigests::letSettle(probe);
        // Read afresh for each step because the counter runs on across steps; only differences
        // matter.
        const std::uint64_t before = fullRuns();
        EXPECT_EQ(check(), step.outcome) << step.name;
        EXPECT_EQ(fullRuns() - before, 1u) << step.name;
        EXPECT_EQ(check(), step.outcome) << step.name << ", again";
        EXPECT_EQ(fullRuns() - before, step.outcome.empty() ? 1u : 2u) << step.name << ", again";
    }
}

}  // namespace corvane::testing
