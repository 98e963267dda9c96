#include "actuator/foundation/process_constants.hpp"

// Compiled in from the build's cache variables (cmake/BuildConstants.cmake), never read from
// configuration: they prove that a peer or a file is the system's own.
#ifdef CORVANE_RUNTIME_FIXTURE_DIGESTS
// A test build: the generated fixture components are the pinned ones.
#include CORVANE_RUNTIME_FIXTURE_DIGESTS
#undef CORVANE_EXPECTED_NODE_SHA256
#undef CORVANE_EXPECTED_BROWSER_EXECUTOR_SHA256
#undef CORVANE_EXPECTED_CONTROLLER_SHA256
#define CORVANE_EXPECTED_BROWSER_EXECUTOR_SHA256 CORVANE_FIXTURE_BROWSER_EXECUTOR_SHA256
#ifdef CORVANE_RUNTIME_FIXTURE_RELEASE
// The release test actuator alone: the fixture components signed for the release channel.
#define CORVANE_EXPECTED_NODE_SHA256 CORVANE_FIXTURE_RELEASE_NODE_SHA256
#define CORVANE_EXPECTED_CONTROLLER_SHA256 CORVANE_FIXTURE_RELEASE_CONTROLLER_SHA256
#else
#define CORVANE_EXPECTED_NODE_SHA256 CORVANE_FIXTURE_NODE_SHA256
#define CORVANE_EXPECTED_CONTROLLER_SHA256 CORVANE_FIXTURE_CONTROLLER_SHA256
#endif
#ifdef CORVANE_RUNTIME_END_TO_END_DIGESTS
// The end-to-end test actuator alone: the built controller program, signed for the development
// channel, is the pinned controller.
#include CORVANE_RUNTIME_END_TO_END_DIGESTS
#undef CORVANE_EXPECTED_CONTROLLER_SHA256
#define CORVANE_EXPECTED_CONTROLLER_SHA256 CORVANE_FIXTURE_END_TO_END_CONTROLLER_SHA256
#endif
#endif

namespace corvane {

const std::string_view corvaneRequesterTeamIdentifier = CORVANE_TEAM_IDENTIFIER;
const std::string_view requesterRuntimeExpectedNodeSHA256 = CORVANE_EXPECTED_NODE_SHA256;
const std::string_view requesterRuntimeExpectedBrowserExecutorSHA256 = CORVANE_EXPECTED_BROWSER_EXECUTOR_SHA256;
const std::string_view requesterRuntimeExpectedControllerSHA256 = CORVANE_EXPECTED_CONTROLLER_SHA256;

}  // namespace corvane
