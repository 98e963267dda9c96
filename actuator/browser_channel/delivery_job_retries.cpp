#include "actuator/browser_channel/delivery_job_retries.hpp"

#include <atomic>
#include <thread>

#include "actuator/browser_channel/delivery_job_acknowledgements.hpp"
#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/clock/clock.hpp"

namespace corvane {
namespace {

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
        try {
            acknowledgeDue();
        } catch (...) {
            // A round reports nothing; its records stay due.
        }
        const std::optional<std::int64_t> untilDue = records.millisecondsUntilNextDue();
        const std::int64_t deadline = untilDue ? steadyDeadlineAfterMilliseconds(*untilDue) : kNoDeadline;
        std::unique_lock<std::mutex> lock(lock_);
        waitUntilDeadline(lock, wakeUp_, deadline, [this] { return woken_; });
        woken_ = false;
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
