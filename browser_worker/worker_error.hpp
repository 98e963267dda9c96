#pragma once

// The worker's own failures: domain "CorvaneBrowserWorker", one code each, and the failure stage
// the extension may be told. The precise check goes only to the log.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/corvane_error.hpp"
#include "common/failure_stage.hpp"

namespace corvane::browser_worker {

inline constexpr const char* kBrowserWorkerErrorDomain = "CorvaneBrowserWorker";

// The key under which a worker error's stage is named where it is shown as a record.
inline constexpr const char* kCorvaneFailureStageKey = "corvane_failure_stage";

enum class BrowserWorkerErrorCode : std::int64_t {
    inboundFrameMalformed = 1,      // a frame of length 0, above the limit, cut short, or no object
    outboundFrameTooLarge = 2,      // a message longer than the frame limit once written
    actuatorProxyUnavailable = 3,   // no connection to call through
    actuatorCallRefused = 4,        // refused, unanswered in time, or the connection failed
    openPackageNoValue = 5,         // an opened package without its value
    exactUseProxyUnavailable = 8,   // no connection for an exact-use step
    exactUseRefused = 9,            // an exact-use step refused or unanswered
    writebackPlanAbsent = 10,       // a job to write back without payload or plan
    writebackPackageAbsent = 11,    // a protected writeback without its package
};

// Logs `stage` with `check` and gives the worker error of `code`. A worker error's description is
// its stage's text: the one fact it carries beyond its code.
CorvaneError corvaneWorkerFailure(BrowserWorkerErrorCode code, CorvaneFailureStage stage, std::string_view check);

// The stage text a worker error carries; none for errors of other domains (the JSON reader's and
// writer's, the descriptor's), which carry no stage.
std::string failureStageOf(const CorvaneError& error);

}  // namespace corvane::browser_worker
