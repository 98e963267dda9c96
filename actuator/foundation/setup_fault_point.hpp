#pragma once

#include <string_view>

namespace corvane {

// The environment variable that names the setup step a test build's actuator ends itself in.
inline constexpr const char* kSetupStepFaultVariable = "CORVANE_TEST_KILL_IN_SETUP_STEP";

// A test build's fault point late in a setup step ("prepare", "enroll", "activate", "finalize"):
// when kSetupStepFaultVariable names the step, the process ends here as a kill would, after what
// the step stored so far and before its answer. Does nothing in any other build.
#ifdef CORVANE_TESTING
void setupStepFaultPoint(std::string_view step);
#else
inline void setupStepFaultPoint(std::string_view) {}
#endif

}  // namespace corvane
