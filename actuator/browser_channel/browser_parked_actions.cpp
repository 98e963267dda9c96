// Parked actions: the worker keeps one call parked; a granted browser action is delivered into it
// after the browser and extension are measured again and the grant is bound to them, and the
// checkpoint that delivered it waits for the worker's outcome. Also the end of the channel when
// its connection goes.

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "actuator/browser_channel/browser_actuator.hpp"
#include "actuator/core_channel/native_exact_use_proof.hpp"
#include "actuator/exact_use/payload_matching.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "common/failure_stage.hpp"
#include "platform/clock/clock.hpp"
#include "platform/dispatch/timer.hpp"

namespace corvane {
namespace {

constexpr CorvaneFailureStage kNotDeliveredStage = CorvaneFailureStage::browserActionNotDelivered;

// How long a bare "delivered" is held back for the page facts of an observation.
constexpr std::int64_t kObservationHoldMillis = static_cast<std::int64_t>(observationWaitSeconds * 1000);

Json emptyJob() { return Json{{"authorized", true}, {"delivery_job", nullptr}}; }

// The delivery job for a granted payload, bound to the browser as measured again now (`current`);
// the grant ledger measures it once more through `gate` when the grant is spent. None when the
// payload is not authorized.
std::optional<Json> authorizedDeliveryJob(const RequesterBrowserExtensionAdmission& current,
                                          const std::shared_ptr<const RequesterBrowserExtensionAdmissionGate>& gate,
                                          const std::string& actionID, const Json& payload,
                                          std::int64_t expiresAtEpochMs) {
    try {
        auto requirement = std::make_shared<const RequesterBrowserAdmissionRequirement>(
            current, [gate] { return gate->authorizeProtectedUse(); });
        Json authorized = helperAuthorizedExactUsePayload(payload, actionID, requirement);
        Json record{{"job_id", actionID}, {"payload", std::move(authorized)}, {"expires_at_epoch_ms", expiresAtEpochMs}};
        if (const Json& open = memberOrNull(record["payload"], "authorized_open_request"); open.is_object()) {
            record["open_request"] = open;
        }
        return record;
    } catch (const std::exception&) {
        // The payload authorization logged its own reason.
        return std::nullopt;
    }
}

}  // namespace

Json browserActuatorRefusal(std::string_view check) {
    corvaneDiagnostic(kNotDeliveredStage, check);
    return Json{{"authorized", false},
                {"error", "browser action was not authorized"},
                {"reason_code", std::string(rawValue(kNotDeliveredStage))}};
}

void CorvaneBrowserActuator::parkBrowserAction(const Json& request, RequesterBrowserReply reply) {
    const RequesterBrowserChannelIdentity identity = channelIdentity();
    if (!request.is_object() || keysOf(request) != std::set<std::string>{"browser_channel_id"} ||
        !identity.browserChannelID || !identity.approvedBrowserProfileID ||
        trimText(memberOrNull(request, "browser_channel_id")) != *identity.browserChannelID) {
        reply(browserActuatorRefusal("park_requires_hello"));
        return;
    }
    std::optional<std::int64_t> refusals;
    {
        std::lock_guard<std::mutex> guard(browserLock_);
        if (!parkedReply_ && !inFlight_) {
            parkRefusalsSinceLastLog_ = 0;
            parkedReply_ = std::move(reply);
            return;
        }
        refusals = noteParkRefusalLocked();
    }
    // The call parked earlier stays parked; this one may park again later.
    if (refusals) corvaneDiagnostic(kNotDeliveredStage, "park_slot_already_occupied", *refusals);
    reply(emptyJob());
}

bool CorvaneBrowserActuator::workerIsParked() const {
    std::lock_guard<std::mutex> guard(browserLock_);
    return parkedReply_.has_value();
}

std::optional<std::int64_t> CorvaneBrowserActuator::noteParkRefusalLocked() {
    ++parkRefusalsSinceLastLog_;
    const std::int64_t now = currentClock().steadyNanoseconds();
    if (parkRefusalLastLoggedSteadyNs_ && now - *parkRefusalLastLoggedSteadyNs_ < kParkRefusalLogWindowNanoseconds) {
        return std::nullopt;
    }
    const std::int64_t count = parkRefusalsSinceLastLog_;
    parkRefusalsSinceLastLog_ = 0;
    parkRefusalLastLoggedSteadyNs_ = now;
    return count;
}

std::optional<RequesterBrowserExtensionAdmission> CorvaneBrowserActuator::remeasuredAdmission() const {
    if (!admissionGate_) return std::nullopt;
    try {
        std::optional<RequesterBrowserExtensionAdmission> current = admissionGate_->authorizeProtectedUse();
        if (current && exactCanonicalEqual(current->exactUseBinding(), admission_.exactUseBinding())) return current;
    } catch (const std::exception&) {
        // A binding that cannot be built is a browser that cannot be verified.
    }
    return std::nullopt;
}

RequesterBrowserDelivery CorvaneBrowserActuator::deliverBrowserAction(const std::string& actionID, const Json& payload,
                                                                      std::int64_t expiresAtEpochMs) {
    auto latch = std::make_shared<dispatch::Semaphore>(0);
    RequesterBrowserReply parked;
    bool busy = false;
    {
        std::lock_guard<std::mutex> guard(browserLock_);
        if (parkedReply_ && !inFlight_) {
            parked = std::move(*parkedReply_);
            parkedReply_.reset();
            inFlight_ = BrowserActionInFlight{actionID, latch};
            awaitedActions_.insert(actionID);
            deliveredJobs_.push_back(actionID);
            if (deliveredJobs_.size() > kDeliveredBrowserJobsRemembered) deliveredJobs_.pop_front();
        } else {
            busy = inFlight_.has_value();
        }
    }
    if (!parked) {
        corvaneDiagnostic(kNotDeliveredStage, busy ? "channel_action_in_flight" : "no_parked_slot");
        return {std::string(busy ? "browser_busy" : "browser_reconnecting"), actionID, nullptr};
    }

    std::vector<Json> contexts = contexts_.snapshot();
    std::optional<Json> job;
    if (std::optional<RequesterBrowserExtensionAdmission> current = remeasuredAdmission()) {
        job = authorizedDeliveryJob(*current, admissionGate_, actionID, payload, expiresAtEpochMs);
    }
    if (!job) {
        {
            std::lock_guard<std::mutex> guard(browserLock_);
            forgetDeliveryLocked(actionID);
        }
        corvaneDiagnostic(CorvaneFailureStage::browserNotAdmitted, "admission_remeasure_failed");
        parked(emptyJob());
        return {std::string("browser_unavailable"), actionID, nullptr};
    }

    claimCache_.put(*job);
    Json contextList = Json::array();
    for (Json& context : contexts) contextList.push_back(std::move(context));
    if (!parked(Json{{"authorized", true}, {"delivery_job", std::move(*job)}, {"browser_contexts", std::move(contextList)}})) {
        // The worker never got the job (its connection went, or the reply could not be sent): no
        // outcome will come, so the checkpoint hears at once that the browser was not there.
        claimCache_.remove(actionID);
        {
            std::lock_guard<std::mutex> guard(browserLock_);
            forgetDeliveryLocked(actionID);
        }
        corvaneDiagnostic(kNotDeliveredStage, "delivery_reply_not_sent");
        return {std::string("browser_unavailable"), actionID, nullptr};
    }
    return {std::nullopt, actionID, std::move(latch)};
}

void CorvaneBrowserActuator::forgetDeliveryLocked(const std::string& actionID) {
    if (inFlight_ && inFlight_->id == actionID) inFlight_.reset();
    awaitedActions_.erase(actionID);
    // A shutdown meanwhile may have resolved it; nobody will collect that now.
    resolvedStages_.erase(actionID);
    resolvedPageResults_.erase(actionID);
    pendingWaiters_.erase(actionID);
    std::erase(deliveredJobs_, actionID);
}

RequesterBrowserActionOutcome CorvaneBrowserActuator::awaitBrowserActionOutcome(const RequesterBrowserDelivery& delivery) {
    if (delivery.refusedStage || !delivery.latch) return {"page_refused", {}};
    // Whether the wait ended by the deadline does not matter: the resolved stage decides.
    delivery.latch->wait(steadyDeadlineAfterMilliseconds(agentWaitMilliseconds(kBrowserActionOutcomeWaitMillis)));

    std::optional<std::string> stage;
    RequesterBrowserPageResult page;
    {
        std::lock_guard<std::mutex> guard(browserLock_);
        if (auto resolved = resolvedStages_.find(delivery.actionID); resolved != resolvedStages_.end()) {
            stage = std::move(resolved->second);
            resolvedStages_.erase(resolved);
        }
        if (auto facts = resolvedPageResults_.find(delivery.actionID); facts != resolvedPageResults_.end()) {
            page = facts->second;
            resolvedPageResults_.erase(facts);
        }
        if (auto waiter = pendingWaiters_.find(delivery.actionID); waiter != pendingWaiters_.end()) {
            pendingWaiters_.erase(waiter);
        }
        if (inFlight_ && inFlight_->id == delivery.actionID) inFlight_.reset();
        awaitedActions_.erase(delivery.actionID);
    }
    if (!stage) {
        corvaneDiagnostic(kNotDeliveredStage, "xpc_reply_timeout");
        return {"deadline_exceeded", {}};
    }
    return {std::move(*stage), page};
}

void CorvaneBrowserActuator::resolveBrowserAction(const std::string& actionID, const std::string& stage,
                                                  const RequesterBrowserPageResult& page) {
    bool hold = false;
    {
        std::lock_guard<std::mutex> guard(browserLock_);
        if (!inFlight_ || inFlight_->id != actionID) return;
        pendingWaiters_.insert_or_assign(actionID, std::move(inFlight_->latch));
        inFlight_.reset();
        resolvedStages_.insert_or_assign(actionID, stage);
        if (!page.isEmpty()) resolvedPageResults_.insert_or_assign(actionID, page);
        if (resolvedStages_.size() > kResolvedBrowserStagesLimit) {
            // Only an outcome no waiter will collect goes: one a waiter is about to read stays.
            for (auto entry = resolvedStages_.begin(); entry != resolvedStages_.end(); ++entry) {
                if (entry->first == actionID || awaitedActions_.contains(entry->first)) continue;
                resolvedPageResults_.erase(entry->first);
                resolvedStages_.erase(entry);
                break;
            }
        }
        hold = page.isEmpty() && stage == "delivered";
    }
    if (!hold) {
        signalWaiter(actionID);
        return;
    }
    dispatch::postAfter(observationDeadline_, kObservationHoldMillis,
                        [weak = weak_from_this(), actionID] {
                            if (auto self = weak.lock()) self->signalWaiter(actionID);
                        });
}

void CorvaneBrowserActuator::signalWaiter(const std::string& actionID) {
    std::shared_ptr<dispatch::Semaphore> latch;
    {
        std::lock_guard<std::mutex> guard(browserLock_);
        auto waiter = pendingWaiters_.find(actionID);
        if (waiter == pendingWaiters_.end()) return;
        latch = std::move(waiter->second);
        pendingWaiters_.erase(waiter);
    }
    latch->signal();
}

void CorvaneBrowserActuator::shutdown() {
    RequesterBrowserChannelRegistry::shared().unregisterChannel(this);
    std::optional<RequesterBrowserReply> parked;
    std::optional<BrowserActionInFlight> dropped;
    {
        std::lock_guard<std::mutex> guard(browserLock_);
        parked = std::move(parkedReply_);
        parkedReply_.reset();
        dropped = std::move(inFlight_);
        inFlight_.reset();
        if (dropped) resolvedStages_.insert_or_assign(dropped->id, "browser_unavailable");
    }
    contexts_.removeAll();
    if (parked) (*parked)(emptyJob());
    if (dropped) {
        corvaneDiagnostic(kNotDeliveredStage, "port_dropped_in_flight");
        dropped->latch->signal();
    }
}

}  // namespace corvane
