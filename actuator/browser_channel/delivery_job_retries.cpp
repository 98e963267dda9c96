#include "actuator/browser_channel/delivery_job_retries.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "actuator/browser_channel/delivery_job_acknowledgements.hpp"
#include "actuator/browser_channel/delivery_job_records.hpp"
#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/clock/clock.hpp"

namespace corvane {
namespace {

// How long the thread waits after a round that failed as a whole (no memory, the actuator's own
// identity not to be had): what failed is looked at again as a first retry would be, not at once.
constexpr std::int64_t kFailedRoundPauseMillis = kDeliveryJobAcknowledgementFirstRetryMillis;
// The least wait between the end of one round and the start of the next, whatever the listing finds
// due and however often the thread is woken: an entry that comes back due at once round after
// round (one the records cannot settle) then costs at most ten requests a second, never a loop.
// A tenth of the first retry's pause: no retry waits noticeably longer for it.
constexpr std::int64_t kLeastPauseBetweenRoundsMillis = kDeliveryJobAcknowledgementFirstRetryMillis / 10;

// The service's instance: made once, never destroyed (its thread runs until the process ends).
std::atomic<DeliveryJobAcknowledgementRetries*> serviceRetries{nullptr};
std::once_flag serviceRetriesStarted;

}  // namespace

DeliveryJobAcknowledgementRetries::DeliveryJobAcknowledgementRetries(const std::string& configPath)
    : configPath_(normalizedConfigPath(configPath)) {}

void DeliveryJobAcknowledgementRetries::start() {
    std::thread([this] { run(); }).detach();
}

void DeliveryJobAcknowledgementRetries::wake() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        woken_ = true;
    }
    wakeUp_.notify_all();
}

void DeliveryJobAcknowledgementRetries::acknowledgeDue() {
    // No controller is behind a retry: the actuator reports the jobs under its own identity.
    const PeerIdentity peer = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC);
    acknowledgeDueDeliveryJobs(
        [&](std::string_view capability, const std::string& path, const Json& body) {
            // An acknowledgement waits for nothing but the core's answer: its checks share one reading.
            RequesterLifecycleRequestScope oneReading;
            const Json request{{"capability", capability}, {"method", "POST"}, {"path", path},
                               {"query", Json::object()}, {"body", body}};
            requesterRuntimeCoreRequest(request, configPath_, peer, session_, coreChannel_);
        },
        currentDeliveryJobCustody);
}

void DeliveryJobAcknowledgementRetries::run() {
    RequesterDeliveryJobRecords& records = RequesterDeliveryJobRecords::shared();
    for (;;) {
        // Nothing leaves this thread: an exception here would end the whole service. A round or a
        // reading of the schedule that fails is tried again after a pause, never at once.
        std::int64_t deadline = kNoDeadline;
        try {
            acknowledgeDue();
            const std::optional<std::int64_t> untilDue = records.millisecondsUntilNextDue();
            deadline = untilDue ? steadyDeadlineAfterMilliseconds(*untilDue) : kNoDeadline;
        } catch (...) {
            // A round reports nothing; its records stay due, after the pause.
            deadline = steadyDeadlineAfterMilliseconds(kFailedRoundPauseMillis);
        }
        try {
            std::unique_lock<std::mutex> lock(lock_);
            // The least pause first, which a wake-up does not cut short (it is kept for after).
            waitUntilDeadline(lock, wakeUp_, steadyDeadlineAfterMilliseconds(kLeastPauseBetweenRoundsMillis),
                              [] { return false; });
            waitUntilDeadline(lock, wakeUp_, deadline, [this] { return woken_; });
            woken_ = false;
        } catch (...) {
            // The lock or the wait refused by the system (a broken mutex): no wait on the clock to
            // be had, the pause is slept.
            std::this_thread::sleep_for(std::chrono::milliseconds(kFailedRoundPauseMillis));
        }
    }
}

void startDeliveryJobAcknowledgementRetries(const std::string& configPath) {
    std::call_once(serviceRetriesStarted, [&] {
        auto* retries = new DeliveryJobAcknowledgementRetries(configPath);
        retries->start();
        serviceRetries.store(retries);
    });
}

void wakeDeliveryJobAcknowledgementRetries() {
    if (DeliveryJobAcknowledgementRetries* retries = serviceRetries.load()) retries->wake();
}

}  // namespace corvane
