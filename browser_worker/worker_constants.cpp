#include "browser_worker/worker_constants.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace corvane::browser_worker {

bool isBrowserActionStage(std::string_view value) {
    return std::find(kCorvaneBrowserActionStages.begin(), kCorvaneBrowserActionStages.end(), value) !=
           kCorvaneBrowserActionStages.end();
}

#ifdef CORVANE_TESTING
namespace {

void shortenFromEnvironment(const char* name, std::int64_t& limit) {
    const char* value = std::getenv(name);
    if (value == nullptr) return;
    try {
        std::size_t used = 0;
        long long parsed = std::stoll(value, &used);
        if (used == std::string(value).size() && parsed >= 0 && parsed < limit) limit = parsed;
    } catch (...) {
        // Not a number: the limit stays.
    }
}

}  // namespace
#endif

BrowserWorkerLimits browserWorkerLimitsAtStart() {
    BrowserWorkerLimits limits;
#ifdef CORVANE_TESTING
    shortenFromEnvironment("CORVANE_TEST_BROWSER_ACTION_DEADLINE_MS", limits.actionDeadlineMilliseconds);
    shortenFromEnvironment("CORVANE_TEST_OBSERVATION_RETRY_MS", limits.observationRetryDelayMilliseconds);
    shortenFromEnvironment("CORVANE_TEST_ACTUATOR_REPLY_WAIT_MS", limits.actuatorReplyWaitMilliseconds);
#endif
    return limits;
}

}  // namespace corvane::browser_worker
