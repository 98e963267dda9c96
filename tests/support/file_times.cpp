/*
 * Turns file timestamps into single integers, so that the later of two is a plain maximum.
 */
#include "tests/support/file_times.hpp"

#include <algorithm>

namespace corvane::testing {

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// A chmod or rename moves only the change time.
std::int64_t lastChangedAt(const struct stat& status) {
    return std::max(nanoseconds(status.st_mtim), nanoseconds(status.st_ctim));
}

}  // namespace corvane::testing
