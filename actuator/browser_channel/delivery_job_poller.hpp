#pragma once

// The engine both delivery-job pollers share. Once started it asks the core for the next job of
// its kind on a repeating timer, takes a job only when it is well formed, of its kind, unexpired
// and safely named, authorizes the payload against the grant this process holds pending, runs it
// through the exact-use engine, posts the written-back value where the kind writes one back, and
// acknowledges the job. The secret never leaves the engine: the acknowledgement carries the
// engine's non-secret details or the fixed failure details.
//
// Thread contract: startPolling() and stop() may come from any thread (a controller connection's
// executor, its invalidation handler); they share startLock_, held only to test and set the timer,
// never while a tick runs, so a start never waits for a running job. Ticks run on the tick
// executor (the global utility pool), one at a time: a tick that finds the previous one still
// running returns at once (tickRunning_ is taken without waiting, never waited on). The machine
// session is used only by the tick that holds tickRunning_. The timer's handler holds the engine
// weakly; a tick in progress keeps it alive until it ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "actuator/core_channel/core_channel_services.hpp"
#include "actuator/core_channel/core_request.hpp"
#include "platform/dispatch/executor.hpp"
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
inline constexpr std::string_view kDeliveryStatusDelivered = "inject_delivered";
inline constexpr std::string_view kDeliveryStatusFailed = "inject_failed";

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

// What the service wiring uses and tests may replace.
struct DeliveryJobPollerSetup {
    RequesterCoreChannelServices coreChannel = requesterProcessCoreChannelServices();
    // Where ticks run; none: the global utility pool.
    std::shared_ptr<dispatch::Executor> tickExecutor;
};

class DeliveryJobPoller : public std::enable_shared_from_this<DeliveryJobPoller> {
public:
    DeliveryJobPoller(const DeliveryJobKind& kind, const std::string& configPath, Json peer,
                      DeliveryJobWritebackBody writebackBody, DeliveryJobPollerSetup setup);
    DeliveryJobPoller(const DeliveryJobPoller&) = delete;
    DeliveryJobPoller& operator=(const DeliveryJobPoller&) = delete;

    // Creates the timer unless it exists or the poller was stopped. Returns at once.
    void startPolling();
    // No tick starts after this returns (a running one finishes its job); later starts do nothing.
    void stop();

    // One tick; the timer's own. Never throws.
    void processNextAction();

    // The peer record of the controller connection the poller serves.
    const Json& peer() const { return peer_; }
    bool polling() const;
    // Ticks the timer started so far (0 when idle): lets tests wait for a tick.
    std::int64_t ticksStarted() const;

private:
    void tick();
    Json coreRequest(std::string_view method, const std::string& path, const Json& query, const Json& body);
    // Runs a taken job and gives the acknowledgement body; the failure details on any failure.
    Json deliver(const std::string& jobID, const Json& payload);
    void postWriteback(const std::string& jobID, const Json& body);

    const DeliveryJobKind kind_;
    const std::string configPath_;
    const Json peer_;
    const DeliveryJobWritebackBody writebackBody_;
    const DeliveryJobPollerSetup setup_;

    std::atomic<bool> tickRunning_{false};
    RequesterMachineSession session_;

    mutable std::mutex startLock_;
    std::unique_ptr<dispatch::Timer> timer_;
    bool stopped_ = false;
};

}  // namespace corvane
