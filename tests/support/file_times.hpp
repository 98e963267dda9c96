#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>

namespace corvane::testing {

// A file time (or a clock's time) in nanoseconds since the epoch, to compare and to add to.
std::int64_t nanoseconds(const struct timespec& time);

// A file's last change: the later of its modification and change times, in nanoseconds. What a
// memory kept by the file's version waits to be past before it remembers anything.
std::int64_t lastChangedAt(const struct stat& status);

}  // namespace corvane::testing
