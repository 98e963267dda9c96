#include "actuator/browser_channel/delivery_job_acknowledgements.hpp"

#include "actuator/core_channel/route_allow_list.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "common/failure_stage.hpp"
#include "common/requester_runtime_error.hpp"

namespace corvane {
namespace {

constexpr CorvaneFailureStage kAcknowledgementStage = CorvaneFailureStage::browserActionNotDelivered;
// The statuses a core's HTTP answer can have; the core channel's own codes lie outside.
constexpr std::int64_t kFirstHTTPStatus = 100;
constexpr std::int64_t kLastHTTPStatus = 599;
// The answers that settle a record for good without a retry.
constexpr std::int64_t kAlreadyAcknowledged = 409;
constexpr std::int64_t kBodyRefused = 400;
constexpr std::int64_t kJobUnknown = 404;
// What a record's set-aside copy names as its last answer when it was never sent.
constexpr std::string_view kNotSent = "not_sent";
// What it names when the core took it (any 2xx answer; the request gives no more).
constexpr std::string_view kTaken = "http_2xx";

// The core's answer as a line and a set-aside record name it: "http_<status>", or the error's
// domain and code when no HTTP answer came (CorvaneRequesterRuntime#62: none, or none usable).
struct Answer {
    std::optional<std::int64_t> httpStatus;
    std::string text;
};

Answer answerOf(const CorvaneError& error) {
    if (error.domain() == kRequesterRuntimeErrorDomain && error.code() >= kFirstHTTPStatus &&
        error.code() <= kLastHTTPStatus) {
        return Answer{error.code(), "http_" + std::to_string(error.code())};
    }
    return Answer{std::nullopt, error.domain() + "#" + std::to_string(error.code())};
}

void logRecord(std::string_view event, const std::string& jobID, std::string_view detail) {
    corvaneDiagnostic(kAcknowledgementStage, std::string(event) + " job=" + jobID + " " + std::string(detail));
}

// Says what became of the record: set aside, or left in place for the rest of the run when it could
// not be moved (the next start tries again).
void setAside(const DeliveryJobRecord& record, std::string_view reason, std::string_view answer) {
    const bool moved = RequesterDeliveryJobRecords::shared().setAside(record, reason, answer);
    logRecord(moved ? "delivery_job_record_set_aside" : "delivery_job_record_not_set_aside", record.jobID,
              "reason=" + std::string(reason) + " answer=" + std::string(answer));
}

}  // namespace

Json deliveryJobAcknowledgement(std::string_view status, const Json& details) {
    return Json{{"status", status}, {"message", nullptr}, {"details", details}};
}

Json deliveryJobFailureDetails(const Json& deliveryAction, std::optional<std::string_view> reason) {
    Json details{{"delivery_action", deliveryAction}, {"native_actuator", true}, {"secret_returned", false}};
    if (reason) details[std::string(kDeliveryFailureReasonKey)] = *reason;
    return details;
}

std::string deliveryJobAcknowledgementPath(const std::string& jobID) {
    return std::string(kDeliveryJobsPrefix) + jobID + "/ack";
}

bool acknowledgeRecordedDeliveryJob(const DeliveryJobRecord& record, const Json& body, const DeliveryJobPost& post) {
    RequesterDeliveryJobRecords& records = RequesterDeliveryJobRecords::shared();
    Answer answer;
    try {
        post(deliveryJobAcknowledgementPath(record.jobID), body);
        // The core has it: a record that cannot be removed is never sent again.
        if (!records.remove(record.jobID)) setAside(record, kSetAsideNotRemoved, kTaken);
        return false;
    } catch (const CorvaneError& error) {
        answer = answerOf(error);
    } catch (...) {
        answer = Answer{std::nullopt, std::string(kUnexpectedErrorDomain) + "#" + std::to_string(kUnexpectedErrorCode)};
    }
    if (answer.httpStatus == kAlreadyAcknowledged) {
        if (records.remove(record.jobID)) {
            logRecord("delivery_job_record_removed", record.jobID, "answer=" + answer.text);
        } else {
            setAside(record, kSetAsideNotRemoved, answer.text);
        }
    } else if (answer.httpStatus == kBodyRefused || answer.httpStatus == kJobUnknown) {
        setAside(record, kSetAsideRefusedByTheCore, answer.text);
    } else if (records.retryLater(record)) {
        logRecord("delivery_job_acknowledgement_deferred", record.jobID, "answer=" + answer.text);
        return true;
    } else {
        setAside(record, kSetAsideRetryWindowPassed, answer.text);
    }
    return false;
}

Json pendingDeliveryJobAcknowledgement(const DeliveryJobRecord& record) {
    if (record.acknowledgement) return *record.acknowledgement;
    // A record that notes no start of its command was cut off before it: the command never began.
    const std::string_view reason = record.notesCommandStart && !record.commandStarting && !record.unreadable
                                        ? kDeliveryNotRunActuatorStoppedReason
                                        : kDeliveryOutcomeUnknownReason;
    const Json action = record.unreadable ? Json() : Json(record.deliveryAction);
    return deliveryJobAcknowledgement(kDeliveryStatusFailed, deliveryJobFailureDetails(action, reason));
}

void acknowledgeDueDeliveryJobs(const DeliveryJobKindPost& post, const DeliveryJobCustody& custody) {
    RequesterDeliveryJobRecords& records = RequesterDeliveryJobRecords::shared();
    std::optional<std::optional<std::string>> machine;
    for (const DeliveryJobRecord& record : records.claimDue()) {
        try {
            // No file a poller could have written, whatever its name: not a file at all (a directory,
            // a pipe, a device, a link), or a name that is no job id the acknowledgement's route
            // carries (so the core cannot be told of it, now or later). Only a job of this run whose
            // command put something else in its record's place has an outcome to tell, kept in
            // memory: that is sent, and the entry set aside once the core has it.
            if (record.placeType != 0 && !record.acknowledgement) {
                setAside(record, kSetAsideNoRegularFile, kNotSent);
                continue;
            }
            if (!validJobIdentifier(record.jobID)) {
                setAside(record, kSetAsideNamesNoJob, kNotSent);
                continue;
            }
            const std::string capability =
                record.capability.empty() ? std::string(kCapabilityNativeActionActuator) : record.capability;
            // A kind whose acknowledgement no route takes is refused before it is sent, at every
            // attempt alike.
            if (!requesterRuntimeCapabilityAllows(capability, "POST", deliveryJobAcknowledgementPath(record.jobID))) {
                setAside(record, kSetAsideNoAcknowledgementRoute, kNotSent);
                continue;
            }
            if (!machine) machine = custody();
            if (!*machine) {
                // No custody to tell the core under: an attempt that failed.
                if (!records.retryLater(record)) setAside(record, kSetAsideRetryWindowPassed, "no_custody");
                continue;
            }
            // A core that enrolled another machine cannot know the job: it is not sent there.
            if (!record.seededMachineID.empty() && record.seededMachineID != **machine) {
                setAside(record, kSetAsideCustodyChanged, kNotSent);
                continue;
            }
            acknowledgeRecordedDeliveryJob(
                record, pendingDeliveryJobAcknowledgement(record),
                [&](const std::string& path, const Json& body) { post(capability, path, body); });
        } catch (...) {
            // Not attempted (no memory for the body): the next round tries again.
            records.release(record.jobID);
        }
    }
}

std::optional<std::string> currentDeliveryJobCustody() {
    try {
        const std::shared_ptr<const Json> lifecycle = sharedActiveRequesterLifecycle();
        const std::string machine = textField(*lifecycle, "seeded_machine_id");
        if (!machine.empty()) return machine;
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace corvane
