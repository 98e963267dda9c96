/*
 * Traces and slows a store as environment variables ask, writing each step's line before its pause
 * so that a kill during the pause still finds the step named.
 */
#include "actuator/foundation/lifecycle_store_pacing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace corvane {

void lifecycleStoreStepForTesting(std::string_view state, std::string_view step) {
    const char* paced = std::getenv(kLifecycleStorePaceStateVariable);
    if (paced == nullptr || state != paced) return;
    if (const char* trace = std::getenv(kLifecycleStoreTraceVariable)) {
        // A trace that cannot be opened is skipped, and the pause still follows.
        const int fd = ::open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const std::string line = std::string(step) + "\n";
            [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    const char* pause = std::getenv(kLifecycleStorePaceMillisVariable);
    // Text without a leading number, such as "abc", gives 0 from atoll and so no pause.
    if (pause != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(pause)));
}

}  // namespace corvane
