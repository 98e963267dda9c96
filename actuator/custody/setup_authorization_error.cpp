/*
 * Pairs a specific diagnostic with a generic error, so whoever catches the refusal cannot tell
 * from it which check failed.
 */
#include "actuator/custody/setup_authorization_error.hpp"

#include "actuator/foundation/refusals.hpp"
#include "common/failure_stage.hpp"

namespace corvane {

CorvaneError requesterSetupAuthorizationError(std::string_view reasonCode) {
    corvaneDiagnostic(CorvaneFailureStage::machineSetupNotAuthorized, reasonCode);
    return requesterLifecycleAuthenticationError();
}

}  // namespace corvane
