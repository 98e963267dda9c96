// The core's reply to a delivery-job poller's next-job request, read as the poller reads it. The
// first byte's low bit picks the poller: the in-app browser's or the native actions'; the rest is
// the reply. The reader must take a job exactly when the job rules' model does (fuzz/
// delivery_job_model.hpp), with the same trimmed id and the payload as delivered, and never throw.
// The clock is the test kit's manual clock, so seeds can name expiries around its now.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>

#include "actuator/browser_channel/codex_browser_actuator.hpp"
#include "actuator/browser_channel/delivery_job_reply_internal.hpp"
#include "actuator/browser_channel/native_action_actuator.hpp"
#include "fuzz/delivery_job_model.hpp"
#include "fuzz/fuzz_support.hpp"
#include "tests/support/installed_clock.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::madeOnce<testing::InstalledManualClock>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool native = (data[0] & 1) != 0;
    std::optional<Json> reply = readJSON(fuzzing::textOf(data + 1, size - 1));
    if (!reply) return 0;
    std::optional<TakenDeliveryJob> taken;
    try {
        taken = takenDeliveryJob(*reply, native ? kNativeActionJobKind : kCodexBrowserJobKind);
    } catch (const std::exception&) {
        fuzzing::finding("the next-job reader threw");
    }
    const auto expected = fuzzing::model::takenJob(
        *reply, native ? fuzzing::model::kNativeActionJobs : fuzzing::model::kInAppBrowserJobs,
        fuzzing::madeOnce<testing::InstalledManualClock>().nowMilliseconds());
    if (taken.has_value() != expected.has_value()) {
        fuzzing::finding(taken ? "a job the rules refuse was taken" : "a job the rules allow was not taken");
    }
    if (taken && (taken->jobID != expected->first || taken->payload != expected->second)) {
        fuzzing::finding("the job taken is not the reply's job as the rules read it");
    }
    return 0;
}
