#pragma once

// The actuator's end of one browser channel: the service object exported to one admitted browser
// worker's connection. It holds what the actuator knows about that worker: the configuration path
// and peer identity of its core requests, the browser and extension admission fixed when the
// connection was accepted (and the gate that re-checks it), the channel identity learnt in the
// hello, the machine session of its core requests, the browser contexts the worker reported, the
// worker's parked call and the one action delivered to it.
//
// The operations live in files of their own, one per concern (hello, profiles, contexts, parked
// actions, outcomes, exact-use relays, …); this header is the state they share.
//
// Thread contract: the protocol methods run one at a time on the connection's serial executor;
// the core authority of a controller connection (delivery and the outcome wait), the channel
// registry and the delayed wake-ups on the observation executor call in from other threads. Each
// shared field has one owner lock, named beside it:
// - `sessionLock_` guards the machine session and the three channel identity fields: they are
//   copied out under it, a core request runs on the copies with the lock released, and what the
//   request changed is written back under it.
// - `browserLock_` guards the action slots: the parked reply, the action in flight, the resolved
//   stages and page facts, the waiters' latches, the delivered job ids and the park refusal count.
// Neither is held across a core request, a reply, a log line, a latch wait or a call out of the
// service, and neither is taken under the other. The contexts table and the claim cache have
// their own locks. The fields set by the constructor never change.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actuator/browser_channel/browser_contexts.hpp"
#include "actuator/browser_channel/browser_stages.hpp"
#include "actuator/browser_channel/channel_registry.hpp"
#include "actuator/browser_channel/claim_cache.hpp"
#include "actuator/browser_channel/core_authority.hpp"
#include "actuator/core_channel/core_channel_services.hpp"
#include "actuator/core_channel/core_request.hpp"
#include "actuator/runtime/extension_admission.hpp"
#include "common/agent_request_limits.hpp"
#include "platform/corvane_error.hpp"
#include "platform/dispatch/semaphore.hpp"
#include "platform/dispatch/serial_executor.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The native-messaging host name the extension talks to, announced to the core in the hello.
inline constexpr std::string_view kRequesterBrowserNativeHostName = "com.corvane.browser_host";
inline constexpr std::string_view kBrowserCompanionHelloPath = "/v1/machine-seed/browser-companion/hello";

// How long the checkpoint waits for the outcome of a delivered action: the agents' limit of it,
// which their controllers wait for.
inline constexpr std::int64_t kBrowserActionOutcomeWaitMillis = kBrowserActionOutcomeWaitMilliseconds;
// At most one "park_slot_already_occupied" line per this many nanoseconds: a worker that keeps
// re-parking while its slot is taken would otherwise fill the log.
inline constexpr std::int64_t kParkRefusalLogWindowNanoseconds = 5'000'000'000;
// Resolved outcomes kept for their waiters: one action is in flight per channel, so a handful
// covers every waiter still to collect; only entries no waiter will collect are dropped past it.
inline constexpr std::size_t kResolvedBrowserStagesLimit = 8;
// Job ids a channel remembers having delivered, so that an acknowledgement arriving after the
// outcome wait gave up and after the claim expired is still reported to the core. One action is in
// flight at a time and each is waited for at most 40 s, so 64 ids span over 40 minutes of
// back-to-back deliveries, far longer than any acknowledgement can be late.
inline constexpr std::size_t kDeliveredBrowserJobsRemembered = 64;
// The queue of the channel's delayed wake-ups.
inline constexpr std::string_view kBrowserObservationQueueLabel = "app.corvane.requester.browser-observations";

// Answers one protocol call; a parked call keeps it to answer later, from another thread. True
// when the answer went out to the worker as given; false when it did not (the connection has gone,
// or the answer could not be sent and the worker was told only that it was invalid).
using RequesterBrowserReply = std::function<bool(const Json&)>;

// The channel identity a successful hello sets.
struct RequesterBrowserChannelIdentity {
    std::optional<std::string> browserChannelID;
    std::optional<std::string> approvedBrowserProfileID;
    std::optional<std::string> approvedBrowserActorID;
};

// The approved browser profile of this channel's browser and extension, found, rebound or
// enrolled, with its profile id.
struct RequesterApprovedBrowserProfile {
    Json profile;
    std::string profileID;
};

// Who this browser and extension are towards the core, computed afresh at each call.
struct RequesterBrowserProfileIdentity {
    // "browser_" and the first 20 hex digits of the SHA-256 of the stable approval scope.
    std::string profileID;
    // SHA-256 of the running browser worker executable.
    std::string workerSHA256;
};

// What a delivery gave the checkpoint. Delivered: no stage, and the action's id and latch, handed
// over in the same locked step that set the action in flight, so an outcome resolved before the
// checkpoint starts waiting is never missed. Not delivered: the stage that says why.
struct RequesterBrowserDelivery {
    std::optional<std::string> refusedStage;
    std::string actionID;
    std::shared_ptr<dispatch::Semaphore> latch;
};

// The outcome of a delivered action: its stage and the page facts reported for it.
struct RequesterBrowserActionOutcome {
    std::string stage;
    RequesterBrowserPageResult page;
};

class CorvaneBrowserActuator final : public RequesterBrowserChannel,
                                     public std::enable_shared_from_this<CorvaneBrowserActuator> {
public:
    // `coreServices` reach the approved profiles and the grant ledger for the core channel; the
    // process's own unless a test hands in doubles. Nothing is registered and no request is made.
    CorvaneBrowserActuator(const std::string& configPath, PeerIdentity peer,
                           RequesterBrowserExtensionAdmission admission,
                           std::shared_ptr<const RequesterBrowserExtensionAdmissionGate> admissionGate,
                           RequesterCoreChannelServices coreServices = requesterProcessCoreChannelServices());
    CorvaneBrowserActuator(const CorvaneBrowserActuator&) = delete;
    CorvaneBrowserActuator& operator=(const CorvaneBrowserActuator&) = delete;

    // The protocol's ten methods, in their declared order. Each answers exactly once through its
    // reply with one dictionary; nothing is thrown out of them.
    void browserHello(const Json& request, RequesterBrowserReply reply);
    void upsertBrowserContext(const Json& request, RequesterBrowserReply reply);
    void clearBrowserContext(const Json& request, RequesterBrowserReply reply);
    void parkBrowserAction(const Json& request, RequesterBrowserReply reply);
    void acknowledgeBrowserAction(const Json& request, RequesterBrowserReply reply);
    void observeBrowserAction(const Json& request, RequesterBrowserReply reply);
    void storeBrowserWriteback(const Json& request, RequesterBrowserReply reply);
    void authorizeBrowserAction(const Json& request, RequesterBrowserReply reply);
    void openPackage(const Json& request, RequesterBrowserReply reply);
    void protectWriteback(const Json& request, RequesterBrowserReply reply);

    // Parked actions (browser_parked_actions.cpp). Delivery and the outcome wait run on the
    // controller connection's thread; the wait blocks it for at most
    // kBrowserActionOutcomeWaitMillis of the injected clock.
    RequesterBrowserDelivery deliverBrowserAction(const std::string& actionID, const Json& payload,
                                                  std::int64_t expiresAtEpochMs);
    RequesterBrowserActionOutcome awaitBrowserActionOutcome(const RequesterBrowserDelivery& delivery);
    // Resolves the action when it is the one in flight; wakes its waiter at once, or after the
    // observation hold for a bare "delivered".
    void resolveBrowserAction(const std::string& actionID, const std::string& stage,
                              const RequesterBrowserPageResult& page);
    void signalWaiter(const std::string& actionID);
    // Whether the worker's call waits in the park slot now.
    bool workerIsParked() const;
    // The connection has gone: leaves the registry, answers a parked call with the empty job and
    // gives a waiting checkpoint "browser_unavailable" at once.
    void shutdown();

    // Outcomes (browser_action_outcomes.cpp).
    void mergeObservations(const std::string& actionID, const RequesterBrowserPageResult& page);
    // Posts the seven-key result of the action to the core; the values are posted as given (null
    // for none). Throws the core request's error.
    void reportBrowserActionResult(const std::string& actionID, const std::string& stage,
                                   const std::string& browserAction, const Json& runnerStatus = nullptr,
                                   const Json& passwordCleared = nullptr, const Json& botCheck = nullptr,
                                   const Json& loginRejected = nullptr);

    // One request of the "browser" capability on this channel's machine session, carrying the
    // approved profile and actor once a hello set both. Errors of the core channel pass through.
    Json browserCoreRequest(std::string_view method, std::string_view path, const Json& query = Json::object(),
                            const std::optional<Json>& body = std::nullopt);
    // The "result" member of a core channel reply when it is an object, else an empty object.
    static Json browserResult(const Json& reply);

    // Approved browser profiles (run inside the hello, on the connection's executor).
    RequesterBrowserProfileIdentity browserProfileIdentity() const;
    std::optional<Json> approvedBrowserProfile(const Json& lifecycle, const std::string& profileID,
                                               const std::string& workerSHA256) const;
    std::optional<Json> refreshedBrowserProfile(const Json& lifecycle, const std::string& profileID,
                                                const std::string& workerSHA256) const;
    RequesterApprovedBrowserProfile enrollApprovedBrowserProfile(const std::string& profileID,
                                                                 const std::string& workerSHA256,
                                                                 const Json& lifecycle);
    RequesterApprovedBrowserProfile ensureApprovedBrowserProfile();

    // A copy of the identity the last successful hello set.
    RequesterBrowserChannelIdentity channelIdentity() const;
    // A copy of the machine session.
    RequesterMachineSession machineSession() const;

    const std::string& configPath() const { return configPath_; }
    const PeerIdentity& peer() const { return peer_; }
    const RequesterBrowserExtensionAdmission& admission() const { return admission_; }
    // The jobs this channel delivered, each with the writeback body built for it.
    RequesterBrowserClaimCache& claimCache() { return claimCache_; }

    std::vector<Json> browserContextsSnapshot() const override;

private:
    // Runs one core request record on a copy of the machine session and writes the session back,
    // whether the request succeeded or not (a session opened before a later failure stays usable).
    Json coreRequestOnSession(const Json& request);
    // The context table's view of the channel identity.
    RequesterBrowserContextOwner contextOwner() const;
    // The browser_binding member of a profile of this browser, extension, runtime and worker.
    Json browserBinding(const Json& lifecycle, const std::string& workerSHA256) const;
    // Counts one refused park; the count to log when a line is due. Caller holds browserLock_.
    std::optional<std::int64_t> noteParkRefusalLocked();
    // The browser and extension still run as admitted: the current admission, else none.
    std::optional<RequesterBrowserExtensionAdmission> remeasuredAdmission() const;
    // Whether this channel delivered the job: claimed and live, in flight, or among the ids it
    // remembers delivering.
    bool deliveredJob(const std::string& jobID);
    // Forgets a delivery whose reply never reached the worker. Caller holds browserLock_.
    void forgetDeliveryLocked(const std::string& actionID);
    // An exact-use relay may call the engine: custody is possible here, the hello approved the
    // channel and the request is a dictionary.
    bool relayAvailable(const Json& request) const;

    struct BrowserActionInFlight {
        std::string id;
        std::shared_ptr<dispatch::Semaphore> latch;
    };

    const std::string configPath_;
    const PeerIdentity peer_;
    const RequesterBrowserExtensionAdmission admission_;
    const std::shared_ptr<const RequesterBrowserExtensionAdmissionGate> admissionGate_;
    const RequesterCoreChannelServices coreServices_;

    mutable std::mutex sessionLock_;
    RequesterMachineSession machineSession_;     // sessionLock_
    RequesterBrowserChannelIdentity identity_;  // sessionLock_

    mutable std::mutex browserLock_;
    std::optional<RequesterBrowserReply> parkedReply_;                                      // browserLock_
    std::optional<BrowserActionInFlight> inFlight_;                                         // browserLock_
    std::int64_t parkRefusalsSinceLastLog_ = 0;                                             // browserLock_
    std::optional<std::int64_t> parkRefusalLastLoggedSteadyNs_;                             // browserLock_
    std::map<std::string, std::string, std::less<>> resolvedStages_;                       // browserLock_
    std::map<std::string, RequesterBrowserPageResult, std::less<>> resolvedPageResults_;    // browserLock_
    std::map<std::string, std::shared_ptr<dispatch::Semaphore>, std::less<>> pendingWaiters_;  // browserLock_
    // Delivered actions whose checkpoint has not collected the outcome yet: their resolved
    // entries are never dropped by the cap.
    std::set<std::string, std::less<>> awaitedActions_;  // browserLock_
    // The ids this channel delivered, oldest first, at most kDeliveredBrowserJobsRemembered.
    std::deque<std::string> deliveredJobs_;  // browserLock_
    const std::shared_ptr<dispatch::SerialExecutor> observationDeadline_;

    RequesterBrowserClaimCache claimCache_;
    RequesterBrowserContextTable contexts_;
};

// {"authorized": false, "error": "browser action was not authorized", "reason_code":
// "browser_action_not_delivered"}, after logging the check at that stage.
Json browserActuatorRefusal(std::string_view check);

// The checkpoint of a controller connection's core authority: resolves the destination of one
// browser secret action among the registered channels, asks the core for its grant, delivers the
// grant to the channel and waits for the outcome; the agent's stage reply (browser_checkpoint.cpp).
Json requesterBrowserCheckpoint(RequesterBrowserCheckpointRequest& request);

// The core request record of one "browser" request: capability, method, path, query and body
// (null when none), and the approved profile and actor only when the identity holds both.
Json browserCoreRequestRecord(std::string_view method, std::string_view path, const Json& query,
                              const std::optional<Json>& body, const RequesterBrowserChannelIdentity& identity);

// {"authorized": false, "error": "browser hello was not authorized", "reason_code":
// "browser_not_admitted"}, after logging the check at that stage.
Json browserHelloRefusal(std::string_view check);

// Logs the reason code at stage "browser_not_admitted" and gives the generic lifecycle error for
// the caller to throw.
CorvaneError browserProfileError(std::string_view reasonCode);

}  // namespace corvane
