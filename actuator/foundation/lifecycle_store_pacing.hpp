#pragma once

#include <string_view>

namespace corvane {

// A test build's pacing of the lifecycle store, so that a test's kills by timing can land between
// any two of a store's writes: when kLifecycleStorePaceStateVariable names the state of the record
// being stored, each step of its store appends the step's name and a newline to the file that
// kLifecycleStoreTraceVariable names (where a killed store got to), then pauses the milliseconds
// kLifecycleStorePaceMillisVariable gives. The kill itself is the test's, by timing.
inline constexpr const char* kLifecycleStorePaceStateVariable = "CORVANE_TEST_PACE_LIFECYCLE_STORE";
inline constexpr const char* kLifecycleStorePaceMillisVariable = "CORVANE_TEST_LIFECYCLE_STORE_PACE_MS";
inline constexpr const char* kLifecycleStoreTraceVariable = "CORVANE_TEST_LIFECYCLE_STORE_TRACE";

// Does nothing in any other build.
#ifdef CORVANE_TESTING
void lifecycleStoreStepForTesting(std::string_view state, std::string_view step);
#else
inline void lifecycleStoreStepForTesting(std::string_view, std::string_view) {}
#endif

}  // namespace corvane
