#include "tests/support/remembered_digests.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace corvane::testing {

void RememberedDigests::letSettle(const std::string& path) {
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
    auto nanoseconds = [](const struct timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    const std::int64_t latest = std::max(nanoseconds(status.st_mtim), nanoseconds(status.st_ctim));
    struct timespec now {};
    while (::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && nanoseconds(now) <= latest) {
        ::sched_yield();
    }
}

}  // namespace corvane::testing
