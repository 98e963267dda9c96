#pragma once

// Test builds only: a limit a black-box test of a program shortens through the environment, so it
// need not wait for the limit a release build keeps.

#include <cstdint>

namespace corvane {

#ifdef CORVANE_TESTING
// Sets `limit` to the environment variable's value when that is a whole number from 0 up to below
// the limit; a value that would lengthen it, or is not a number, leaves it as it is.
void shortenLimitFromEnvironment(const char* name, std::int64_t& limit);
#endif

}  // namespace corvane
