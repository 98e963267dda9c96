/*
 * Turns failures into replies with a message the caller chooses, while the cause goes to the
 * diagnostic log. Both useRefusal forms end in the one for CorvaneError, which logs before it
 * builds the reply.
 */
#include "actuator/foundation/refusals.hpp"

#include "platform/log/system_log.hpp"

namespace corvane {

void corvaneDiagnostic(CorvaneFailureStage stage, std::string_view check, std::int64_t count) {
    std::string withCount(check);
    withCount += " count=";
    withCount += std::to_string(count);
    corvaneDiagnostic(stage, withCount);
}

CorvaneError requesterLifecycleAuthenticationError() {
    return CorvaneError(kRequesterLifecycleErrorDomain, static_cast<std::int64_t>(RequesterLifecycleErrorCode::notAuthenticated),
                        "requester lifecycle record could not be authenticated");
}

Json useFailure(const std::string& message) { return Json{{"authorized", false}, {"error", message}}; }

Json useRefusal(CorvaneFailureStage stage, std::string_view operation, const CorvaneError& error,
                const std::string& message) {
    // An "enroll" operation failing with domain "CorvaneUnexpected" and code 0 is logged as
    // "enroll_CorvaneUnexpected#0".
    std::string check(operation);
    check += "_" + error.domain() + "#" + std::to_string(error.code());
    corvaneDiagnostic(stage, check);
    return useFailure(message);
}

Json useRefusal(CorvaneFailureStage stage, std::string_view operation, const std::exception& error,
                const std::string& message) {
    // The cast recovers the domain and code of a CorvaneError caught as std::exception; passing
    // *ours selects the other overload, so this does not recurse.
    if (const auto* ours = dynamic_cast<const CorvaneError*>(&error)) return useRefusal(stage, operation, *ours, message);
    return useRefusal(stage, operation, CorvaneError(kUnexpectedErrorDomain, kUnexpectedErrorCode), message);
}

}  // namespace corvane
