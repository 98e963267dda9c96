/*
 * Ends the process with SIGKILL, which runs no handler or destructor, when the environment names
 * the step.
 */
#include "actuator/foundation/setup_fault_point.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace corvane {

void setupStepFaultPoint(std::string_view step) {
    const char* named = std::getenv(kSetupStepFaultVariable);
    if (named != nullptr && step == named) ::kill(::getpid(), SIGKILL);
}

}  // namespace corvane
