/*
 * Checks stage names against the fixed list and supplies the limits for one worker process.
 */
#include "browser_worker/worker_constants.hpp"

#include <algorithm>

#include "common/test_limits.hpp"

namespace corvane::browser_worker {

// The match is exact, so case or surrounding space makes a stage unknown, and the empty text is
// none.
bool isBrowserActionStage(std::string_view value) {
    return std::find(kCorvaneBrowserActionStages.begin(), kCorvaneBrowserActionStages.end(), value) !=
           kCorvaneBrowserActionStages.end();
}

BrowserWorkerLimits browserWorkerLimitsAtStart() {
    BrowserWorkerLimits limits;
#ifdef CORVANE_TESTING
    // Without CORVANE_TESTING these variables are not read here, and the struct's defaults stand.
    shortenLimitFromEnvironment("CORVANE_TEST_BROWSER_ACTION_DEADLINE_MS", limits.actionDeadlineMilliseconds);
    shortenLimitFromEnvironment("CORVANE_TEST_OBSERVATION_RETRY_MS", limits.observationRetryDelayMilliseconds);
    shortenLimitFromEnvironment("CORVANE_TEST_ACTUATOR_REPLY_WAIT_MS", limits.actuatorReplyWaitMilliseconds);
#endif
    return limits;
}

}  // namespace corvane::browser_worker
