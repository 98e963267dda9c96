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
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "common/requester_runtime_error.hpp"
#include "platform/dispatch/global_executor.hpp"

namespace corvane {

namespace {

// A writeback the core did not confirm is sent again, identically, this many times in all before
// the job is reported failed: the site may already hold the changed value, so the vault must not
// be left behind for a passing network fault, and the identical body keeps the core from storing
// two revisions.
constexpr int kDeliveryJobWritebackAttempts = 3;

Json failureDetails(const Json& payload) {
    return Json{{"delivery_action", memberOrNull(payload, "delivery_action")},
                {"native_actuator", true},
                {"secret_returned", false}};
}

Json acknowledgement(std::string_view status, const Json& details) {
    return Json{{"status", status}, {"message", nullptr}, {"details", details}};
}

std::string acknowledgementPath(const std::string& jobID) { return std::string(kDeliveryJobsPrefix) + jobID + "/ack"; }

// The core's answer settles an interrupted job for good: it took the acknowledgement, refused its
// body, does not know the job or has its outcome already. Anything else is tried again later.
bool settledByTheCore(const CorvaneError& error) {
    return error.domain() == kRequesterRuntimeErrorDomain &&
           (error.code() == 400 || error.code() == 404 || error.code() == 409);
}

#ifdef CORVANE_TESTING
// A test build's fault point: the process ends as a crash would, after the job ran and before its
// acknowledgement, when CORVANE_TEST_CRASH_BEFORE_DELIVERY_ACK is set.
void crashBeforeAcknowledgementWhenAsked() {
    if (std::getenv("CORVANE_TEST_CRASH_BEFORE_DELIVERY_ACK") != nullptr) ::kill(::getpid(), SIGKILL);
}
#endif

}  // namespace

bool acknowledgeInterruptedDeliveryJobs(const DeliveryJobKind& kind, const DeliveryJobPost& post) {
    RequesterDeliveryJobRecords& records = RequesterDeliveryJobRecords::shared();
    for (const InterruptedDeliveryJob& job : records.claimInterrupted(kind.capability)) {
        const Json body{{"status", kDeliveryStatusFailed},
                        {"message", kInterruptedDeliveryJobMessage},
                        {"details",
                         {{"delivery_action", job.deliveryAction}, {"native_actuator", true}, {"secret_returned", false}}}};
        bool settled = false;
        try {
            post(acknowledgementPath(job.jobID), body);
            settled = true;
        } catch (const CorvaneError& error) {
            settled = settledByTheCore(error);
        } catch (...) {
        }
        if (settled) {
            records.remove(job.jobID);
        } else {
            records.release(job.jobID);
        }
    }
    return !records.interruptedRemain(kind.capability);
}

std::shared_ptr<const Json> deliveryJobStartLifecycle() {
    try {
        return sharedActiveRequesterLifecycle();
    } catch (...) {
        return nullptr;
    }
}

struct DeliveryJobPoller::PolledJob {
    TakenDeliveryJob job;
    std::optional<Json> authorized;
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
    // The jobs an earlier run of the actuator cut off get their outcome before a new one is taken.
    const bool interruptedSettled = acknowledgeInterruptedDeliveryJobs(
        kind_, [this](const std::string& path, const Json& body) { coreRequest("POST", path, Json::object(), body); });
    if (!interruptedSettled) return nullptr;
    std::optional<TakenDeliveryJob> job;
    std::optional<Json> authorized;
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
        job = takenDeliveryJob(reply, kind_);
        if (!job) return nullptr;
        try {
            // Recorded before its secret can be opened, so that a crash while it runs leaves a
            // trace the next start reports.
            RequesterDeliveryJobRecords::shared().recordTaken(job->jobID, kind_.capability,
                                                              textField(job->payload, "delivery_action"));
            authorized = helperAuthorizedExactUsePayload(job->payload, job->jobID, nullptr);
        } catch (...) {
            // Not recorded, or not authorized: not run.
        }
    }
    return std::make_shared<PolledJob>(PolledJob{std::move(*job), std::move(authorized)});
}

void DeliveryJobPoller::runJob(PolledJob& polled) {
    const TakenDeliveryJob& job = polled.job;
    const Json body = polled.authorized ? deliver(job.jobID, job.payload, std::move(*polled.authorized))
                                        : acknowledgement(kDeliveryStatusFailed, failureDetails(job.payload));
#ifdef CORVANE_TESTING
    crashBeforeAcknowledgementWhenAsked();
#endif
    try {
        {
            // The acknowledgement waits for nothing but the core's answer: its checks share one
            // reading, taken after the job ran.
            RequesterLifecycleRequestScope oneReading;
            coreRequest("POST", acknowledgementPath(job.jobID), Json::object(), body);
        }
        RequesterDeliveryJobRecords::shared().remove(job.jobID);
    } catch (...) {
        // Not retried now: the record stays, and the next start reports the job as cut off.
    }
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
        return acknowledgement(delivered ? kDeliveryStatusDelivered : kDeliveryStatusFailed, result.details);
    } catch (...) {
        // The engine logged its own failure; the core learns only that the job failed.
        return acknowledgement(kDeliveryStatusFailed, failureDetails(payload));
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
