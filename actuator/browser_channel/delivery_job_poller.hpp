#pragma once

// The engine both delivery-job pollers share. Once started it asks the core for the next job of
// its kind on a repeating timer (pending records of earlier jobs never hold it back: their
// acknowledgements are retried apart, delivery_job_retries.hpp), takes a job only when it is well
// formed, of its kind, unexpired and safely named, records it as taken, authorizes the payload
// against the grant this process holds pending, runs it through the exact-use engine (its record
// noting the command's start just before it), posts the written-back value where the kind writes
// one back, keeps the outcome in the job's record and acknowledges the job once; an
// acknowledgement that fails is left to the retries. The secret never leaves the engine: the
// acknowledgement carries the engine's non-secret details or the fixed failure details.
//
// Thread contract: startPolling() and stop() may come from any thread (a controller connection's
// executor, its invalidation handler); they share startLock_, held only to test and set the timer,
// never while a tick runs, so a start never waits for a running job. The timer's ticks poll on the
// timer's own thread (the thread of waiting ticks, shared by every poller of the process) and hand
// a job they take to the global utility pool, where the tick goes on until the job is
// acknowledged; processNextAction() runs a whole tick on its caller's thread. Ticks run one at a
// time: a tick that finds the previous one still running returns at once (tickRunning_ is taken
// without waiting, never waited on). The machine session is used only by the tick that holds
// tickRunning_. The timer's handler holds the engine weakly; a tick in progress keeps it alive
// until it ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "actuator/browser_channel/delivery_job_acknowledgements.hpp"
#include "actuator/core_channel/core_channel_services.hpp"
#include "actuator/core_channel/core_request.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The first poll follows the start closely, so a job queued by the very intent that started the
// poller runs within a quarter second.
inline constexpr std::int64_t kDeliveryJobFirstPollDelayMillis = 250;
// Then one poll a second: a job waits at most that long, and an idle poller costs the core one
// request a second.
inline constexpr std::int64_t kDeliveryJobPollIntervalMillis = 1000;
// The next-job request asks the core not to hold the request open: the timer paces the polling.
inline constexpr std::int64_t kDeliveryJobNextTimeoutMillis = 0;

inline constexpr std::string_view kDeliveryJobEnvelopeKind = "native_exact_package_payload";

// What tells the two kinds of job apart.
struct DeliveryJobKind {
    std::string_view capability;
    std::string_view nextJobPath;
    std::string_view deliveryAction;
    // The member of the payload's destination context that names the destination, and its value.
    std::string_view destinationKey;
    std::string_view destinationValue;
};

// Builds the body of the writeback for an exact-use result that sealed a new value: from the
// sealed package, the payload as the core delivered it and the destination context. Throws when
// the body cannot be built. Empty for a kind that never writes back.
using DeliveryJobWritebackBody =
    std::function<Json(const Json& protectedPackage, const Json& payload, const Json& browserContext)>;

class DeliveryJobPoller : public std::enable_shared_from_this<DeliveryJobPoller> {
public:
    DeliveryJobPoller(const DeliveryJobKind& kind, const std::string& configPath, PeerIdentity peer,
                      DeliveryJobWritebackBody writebackBody);
    DeliveryJobPoller(const DeliveryJobPoller&) = delete;
    DeliveryJobPoller& operator=(const DeliveryJobPoller&) = delete;

    // Creates the timer unless it exists or the poller was stopped. Returns at once.
    void startPolling();
    // No tick starts after this returns (a running one finishes its job); later starts do nothing.
    void stop();

    // One tick, its job included, on the calling thread. Never throws.
    void processNextAction();

    // The peer identity of the controller connection the poller serves.
    const PeerIdentity& peer() const { return peer_; }
    bool polling() const;
    // Ticks the timer started so far (0 when idle): lets tests wait for a tick.
    std::int64_t ticksStarted() const;

private:
    // Where a tick runs the job its poll brings.
    enum class JobRun { here, onThePool };
    // A job a poll took: recorded, with its payload as authorized (none when it was not, and then
    // why, when the actuator can tell).
    struct PolledJob;

    void runTick(JobRun jobRun);
    // Asks for the next job and takes it; none when there is none to run.
    std::shared_ptr<PolledJob> poll();
    // Runs the job (or reports it failed when it was not authorized), keeps its outcome in its
    // record and acknowledges it.
    void runJob(PolledJob& polled);
    // Runs the job and ends the tick that took it.
    void finishTick(PolledJob& polled) noexcept;
    Json coreRequest(std::string_view method, const std::string& path, const Json& query, const Json& body);
    // Runs a taken job, its payload as authorized, and gives the acknowledgement body; the failure
    // details on any failure.
    Json deliver(const std::string& jobID, const Json& payload, Json authorized);
    void postWriteback(const std::string& jobID, const Json& body);

    const DeliveryJobKind kind_;
    const std::string configPath_;
    const PeerIdentity peer_;
    const DeliveryJobWritebackBody writebackBody_;
    // The process's own; the pollers' capabilities never need an approved-profile lookup.
    const RequesterCoreChannelServices coreChannel_ = requesterProcessCoreChannelServices();

    std::atomic<bool> tickRunning_{false};
    RequesterMachineSession session_;

    mutable std::mutex startLock_;
    std::unique_ptr<dispatch::Timer> timer_;
    bool stopped_ = false;
};

// The active lifecycle record a start reads its conditions from, or none when it cannot be loaded
// (the poller then stays as it was).
std::shared_ptr<const Json> deliveryJobStartLifecycle();

// What both pollers' own classes share: the engine they own. Releasing the owner stops the
// polling; a tick already running finishes its job and lets the engine go.
class DeliveryJobActuator {
public:
    DeliveryJobActuator(const DeliveryJobActuator&) = delete;
    DeliveryJobActuator& operator=(const DeliveryJobActuator&) = delete;

    bool polling() const { return poller_->polling(); }
    std::int64_t ticksStarted() const { return poller_->ticksStarted(); }
    // One tick, as the timer runs it.
    void processNextAction() { poller_->processNextAction(); }

protected:
    DeliveryJobActuator(const DeliveryJobKind& kind, const std::string& configPath, PeerIdentity peer,
                        DeliveryJobWritebackBody writebackBody)
        : poller_(std::make_shared<DeliveryJobPoller>(kind, configPath, std::move(peer), std::move(writebackBody))) {}
    ~DeliveryJobActuator() { poller_->stop(); }

    DeliveryJobPoller& poller() const { return *poller_; }

private:
    const std::shared_ptr<DeliveryJobPoller> poller_;
};

}  // namespace corvane
