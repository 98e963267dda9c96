#include "actuator/foundation/actuator_entry.hpp"

#include <unistd.h>

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

int requesterActuatorMain(const std::vector<std::string>& arguments) {
    (void)arguments;
    initializeRequesterProcessConstants();
    // No runtime interface is served yet: every argument vector is refused.
    writeAllBytes(STDERR_FILENO, kActuatorRefusalLine);
    return 2;
}

}  // namespace corvane
