#include "actuator/browser_channel/delivery_job_poller.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "actuator/browser_channel/delivery_job_records.hpp"
#include "actuator/browser_channel/delivery_job_reply_internal.hpp"
#include "actuator/core_channel/native_exact_use_proof.hpp"
#include "actuator/core_channel/route_allow_list.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/exact_use/exact_use_execution.hpp"
#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "common/failure_stage.hpp"
#include "platform/dispatch/global_executor.hpp"

namespace corvane {

namespace {

// A writeback the core did not confirm is sent again, identically, this many times in all before
// the job is reported failed: the site may already hold the changed value, so the vault must not
// be left behind for a passing network fault, and the identical body keeps the core from storing
// two revisions.
constexpr int kDeliveryJobWritebackAttempts = 3;

// The fixed failure details of a job, and why it failed when the actuator can tell.
Json failureDetails(const Json& payload, std::optional<std::string_view> reason = std::nullopt) {
    return deliveryJobFailureDetails(memberOrNull(payload, "delivery_action"), reason);
}

// Whether the grant behind the payload was held by an earlier run of the actuator: the request
// proof names the session the grant was made in, and a restart begins another.
bool grantOfAnEarlierRun(const Json& payload) {
    const std::string epoch = textField(memberOrNull(payload, "native_machine_request_proof"), "helper_session_epoch");
    return !epoch.empty() && epoch != requesterExactUseGrantLedger().helperSessionEpoch();
}

void logNotRun(std::string_view check, const std::string& jobID) {
    corvaneDiagnostic(CorvaneFailureStage::secretUseNotAuthorized, std::string(check) + " job=" + jobID);
}

#ifdef CORVANE_TESTING
// A test build's fault point: the process ends as a crash would, after the job ran and before its
// outcome was kept, when CORVANE_TEST_CRASH_BEFORE_DELIVERY_ACK is set.
void crashBeforeOutcomeKeptWhenAsked() {
    if (std::getenv("CORVANE_TEST_CRASH_BEFORE_DELIVERY_ACK") != nullptr) ::kill(::getpid(), SIGKILL);
}
#endif

}  // namespace

std::shared_ptr<const Json> deliveryJobStartLifecycle() {
    try {
        return sharedActiveRequesterLifecycle();
    } catch (...) {
        return nullptr;
    }
}

struct DeliveryJobPoller::PolledJob {
    TakenDeliveryJob job;
    // The custody it was taken under.
    std::string seededMachineID;
    std::optional<Json> authorized;
    // Why it is not run, when the actuator can tell.
    std::optional<std::string_view> notRunReason;
    bool recorded = false;
};

DeliveryJobPoller::DeliveryJobPoller(const DeliveryJobKind& kind, const std::string& configPath, PeerIdentity peer,
                                     DeliveryJobWritebackBody writebackBody)
    : kind_(kind),
      configPath_(normalizedConfigPath(configPath)),
      peer_(std::move(peer)),
      writebackBody_(std::move(writebackBody)) {}

void DeliveryJobPoller::startPolling() {
    std::lock_guard<std::mutex> guard(startLock_);
    if (timer_ || stopped_) return;
    // Polled on the timer's own thread, where the polls of every agent follow one another without
    // a hand-off to the pool each; a job a poll brings is handed on (see runTick).
    timer_ = std::make_unique<dispatch::Timer>(
        kDeliveryJobFirstPollDelayMillis, kDeliveryJobPollIntervalMillis, [weak = weak_from_this()] {
            if (auto poller = weak.lock()) poller->runTick(JobRun::onThePool);
        });
}

void DeliveryJobPoller::stop() {
    std::lock_guard<std::mutex> guard(startLock_);
    stopped_ = true;
    if (timer_) timer_->cancel();
}

bool DeliveryJobPoller::polling() const {
    std::lock_guard<std::mutex> guard(startLock_);
    return timer_ != nullptr && !stopped_;
}

std::int64_t DeliveryJobPoller::ticksStarted() const {
    std::lock_guard<std::mutex> guard(startLock_);
    return timer_ ? timer_->ticksStarted() : 0;
}

void DeliveryJobPoller::processNextAction() { runTick(JobRun::here); }

void DeliveryJobPoller::runTick(JobRun jobRun) {
    if (tickRunning_.exchange(true)) return;
    std::shared_ptr<PolledJob> job;
    try {
        job = poll();
    } catch (...) {
        // A tick reports nothing; the next one asks again.
    }
    if (!job) {
        tickRunning_.store(false);
        return;
    }
    if (jobRun == JobRun::here) {
        finishTick(*job);
        return;
    }
    // A job's command is waited for, which must not hold up every agent's polls on the timer's
    // thread. The tick lasts until the job is acknowledged: the next one, meanwhile, returns at once.
    dispatch::globalExecutor(dispatch::QualityOfService::utility).post([poller = shared_from_this(), job] {
        poller->finishTick(*job);
    });
}

void DeliveryJobPoller::finishTick(PolledJob& polled) noexcept {
    try {
        runJob(polled);
    } catch (...) {
        // A tick reports nothing; a job not acknowledged keeps its record for the next start.
    }
    tickRunning_.store(false);
}

Json DeliveryJobPoller::coreRequest(std::string_view method, const std::string& path, const Json& query,
                                    const Json& body) {
    const Json request{{"capability", kind_.capability}, {"method", method}, {"path", path}, {"query", query},
                       {"body", body}};
    return requesterRuntimeCoreRequest(request, configPath_, peer_, session_, coreChannel_);
}

std::shared_ptr<DeliveryJobPoller::PolledJob> DeliveryJobPoller::poll() {
    // The pending records of this kind get their outcome to the core before a new job is taken,
    // within their retry window.
    const bool pendingSettled = acknowledgePendingDeliveryJobs(
        kind_.capability,
        [this](const std::string& path, const Json& body) { coreRequest("POST", path, Json::object(), body); },
        currentDeliveryJobCustody);
    if (!pendingSettled) return nullptr;
    std::shared_ptr<PolledJob> polled;
    {
        // The poll and the authorization of the job it brings wait for nothing but the core's
        // answer: their checks share one reading of the lifecycle record. The job runs outside it:
        // its execution reads afresh, as its grant is spent against the record as it stands then
        // and its command is waited for.
        RequesterLifecycleRequestScope oneReading;
        Json reply;
        try {
            reply = coreRequest("GET", std::string(kind_.nextJobPath),
                                Json{{"timeout_ms", kDeliveryJobNextTimeoutMillis}}, nullptr);
        } catch (...) {
            return nullptr;
        }
        std::optional<TakenDeliveryJob> job = takenDeliveryJob(reply, kind_);
        if (!job) return nullptr;
        polled = std::make_shared<PolledJob>(PolledJob{std::move(*job), std::string(), std::nullopt, std::nullopt, false});
        const std::string& jobID = polled->job.jobID;
        try {
            // Recorded before its secret can be opened, so that a crash while it runs leaves a
            // trace the next start reports, under the custody it was taken under.
            polled->seededMachineID = currentDeliveryJobCustody().value_or("");
            RequesterDeliveryJobRecords::shared().recordTaken(
                DeliveryJobRecord{jobID, std::string(kind_.capability), textField(polled->job.payload, "delivery_action"),
                                  polled->seededMachineID, std::nullopt});
            polled->recorded = true;
        } catch (...) {
            logNotRun("delivery_job_not_recorded", jobID);
            polled->notRunReason = kDeliveryNotRunUnrecordedReason;
            return polled;
        }
        try {
            polled->authorized = helperAuthorizedExactUsePayload(polled->job.payload, jobID, nullptr);
        } catch (...) {
            // Not authorized: not run. The grant ledger logged its own reason.
            if (grantOfAnEarlierRun(polled->job.payload)) {
                logNotRun("delivery_job_not_run_actuator_restarted", jobID);
                polled->notRunReason = kDeliveryNotRunRestartedReason;
            }
        }
    }
    return polled;
}

void DeliveryJobPoller::runJob(PolledJob& polled) {
    const TakenDeliveryJob& job = polled.job;
    const Json body = polled.authorized
                          ? deliver(job.jobID, job.payload, std::move(*polled.authorized))
                          : deliveryJobAcknowledgement(kDeliveryStatusFailed, failureDetails(job.payload, polled.notRunReason));
#ifdef CORVANE_TESTING
    crashBeforeOutcomeKeptWhenAsked();
#endif
    const DeliveryJobPost post = [this](const std::string& path, const Json& acknowledgement) {
        // The acknowledgement waits for nothing but the core's answer: its checks share one
        // reading, taken after the job ran.
        RequesterLifecycleRequestScope oneReading;
        coreRequest("POST", path, Json::object(), acknowledgement);
    };
    if (!polled.recorded) {
        // Nothing on disk to keep it: told once, as well as the core takes it.
        try {
            post(deliveryJobAcknowledgementPath(job.jobID), body);
        } catch (...) {
        }
        return;
    }
    // Kept before it is sent: a crash or a failed acknowledgement from here on still has the true
    // outcome to send, never a guess.
    RequesterDeliveryJobRecords::shared().keepAcknowledgement(job.jobID, body);
    acknowledgeRecordedDeliveryJob(
        DeliveryJobRecord{job.jobID, std::string(kind_.capability), textField(job.payload, "delivery_action"),
                          polled.seededMachineID, body},
        body, post);
}

Json DeliveryJobPoller::deliver(const std::string& jobID, const Json& payload, Json authorized) {
    try {
        const ExactUseExecutionReply result = executeExactUse(ExactUseExecutionJob{jobID, std::move(authorized)});
        if (writebackBody_ && result.protectedPackage) {
            const Json* destination = objectMemberIfPresent(payload, "destination_context");
            postWriteback(jobID,
                          writebackBody_(*result.protectedPackage, payload, destination ? *destination : Json::object()));
        }
        const bool delivered = !result.exitCode || *result.exitCode == 0;
        return deliveryJobAcknowledgement(delivered ? kDeliveryStatusDelivered : kDeliveryStatusFailed, result.details);
    } catch (const ExactUseJobNotRun& notRun) {
        // Refused before its grant was spent: the agent learns why, as for every job not run.
        return deliveryJobAcknowledgement(kDeliveryStatusFailed, failureDetails(payload, notRun.reason()));
    } catch (...) {
        // The engine logged its own failure; the core learns only that the job failed.
        return deliveryJobAcknowledgement(kDeliveryStatusFailed, failureDetails(payload));
    }
}

void DeliveryJobPoller::postWriteback(const std::string& jobID, const Json& body) {
    const std::string path = std::string(kDeliveryJobsPrefix) + jobID + "/writeback";
    for (int attempt = 1;; ++attempt) {
        try {
            coreRequest("POST", path, Json::object(), body);
            return;
        } catch (...) {
            if (attempt == kDeliveryJobWritebackAttempts) throw;
        }
    }
}

}  // namespace corvane
