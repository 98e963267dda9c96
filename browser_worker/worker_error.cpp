/*
 * Builds worker errors and reads their stage back. The stage travels as the error's description,
 * so both functions must keep to that.
 */
#include "browser_worker/worker_error.hpp"

namespace corvane::browser_worker {

CorvaneError corvaneWorkerFailure(BrowserWorkerErrorCode code, CorvaneFailureStage stage, std::string_view check) {
    corvaneDiagnostic(stage, check);
    return CorvaneError(kBrowserWorkerErrorDomain, static_cast<std::int64_t>(code), std::string(rawValue(stage)));
}

std::string failureStageOf(const CorvaneError& error) {
    if (error.domain() != kBrowserWorkerErrorDomain) return {};
    // Only a description that names a known stage is passed on.
    if (!failureStageFromRawValue(error.description())) return {};
    return error.description();
}

}  // namespace corvane::browser_worker
