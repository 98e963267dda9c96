#include "actuator/foundation/process_constants.hpp"

// Compiled in from the build's cache variables (cmake/BuildConstants.cmake), never read from
// configuration: they prove that a peer or a file is the system's own.
namespace corvane {

const std::string_view corvaneRequesterTeamIdentifier = CORVANE_TEAM_IDENTIFIER;
const std::string_view requesterRuntimeExpectedNodeSHA256 = CORVANE_EXPECTED_NODE_SHA256;
const std::string_view requesterRuntimeExpectedBrowserExecutorSHA256 = CORVANE_EXPECTED_BROWSER_EXECUTOR_SHA256;
const std::string_view requesterRuntimeExpectedControllerSHA256 = CORVANE_EXPECTED_CONTROLLER_SHA256;

}  // namespace corvane
