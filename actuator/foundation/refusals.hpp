#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/corvane_error.hpp"
#include "common/failure_stage.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The count form, used where a number belongs to the event: "stage=… check=… count=N".
void corvaneDiagnostic(CorvaneFailureStage stage, std::string_view check, std::int64_t count);

inline constexpr const char* kRequesterLifecycleErrorDomain = "CorvaneRequesterLifecycle";
// The one code of the "CorvaneRequesterLifecycle" domain: the lifecycle record or the custody it
// names could not be authenticated or reached.
enum class RequesterLifecycleErrorCode : std::int64_t { notAuthenticated = 1 };
// The domain and code under which an error that is not one of ours is logged.
inline constexpr const char* kUnexpectedErrorDomain = "CorvaneUnexpected";
inline constexpr std::int64_t kUnexpectedErrorCode = 0;

// The one error of every failed lifecycle or setup check, so callers cannot tell the checks apart;
// the precise reason is only in the log.
CorvaneError requesterLifecycleAuthenticationError();

// {"authorized": false, "error": message} and nothing else.
Json useFailure(const std::string& message);

// Logs "<operation>_<domain>#<code>" at the stage, then answers useFailure(message). Neither the
// domain nor the code reaches the reply.
Json useRefusal(CorvaneFailureStage stage, std::string_view operation, const CorvaneError& error,
                const std::string& message);
// An error that is not one of ours is logged under kUnexpectedErrorDomain and kUnexpectedErrorCode.
Json useRefusal(CorvaneFailureStage stage, std::string_view operation, const std::exception& error,
                const std::string& message);

}  // namespace corvane
