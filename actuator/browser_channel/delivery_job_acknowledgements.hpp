#pragma once

// How a delivery job's acknowledgement reaches the core and what its answer does to the job's
// record (delivery_job_records.hpp): the bodies the pollers send, one attempt and its settling,
// and the settling of the pending records that are due (delivery_job_retries.hpp runs it). Every
// record removed without a 2xx answer, and every record set aside, leaves one diagnostic line
// with the job id and the answer. Stateless; runs on the caller's thread and blocks while it
// talks to the core.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "actuator/browser_channel/delivery_job_records.hpp"
#include "platform/json/json.hpp"

namespace corvane {

inline constexpr std::string_view kDeliveryStatusDelivered = "inject_delivered";
inline constexpr std::string_view kDeliveryStatusFailed = "inject_failed";
// The member of a failed job's details that says why, where the actuator knows more than that it
// failed. The acknowledgement's message stays null.
inline constexpr std::string_view kDeliveryFailureReasonKey = "failure_reason";
// A job an earlier run of the actuator took and never knew the outcome of: whether its command ran,
// or how far, nobody can tell.
inline constexpr std::string_view kDeliveryOutcomeUnknownReason =
    "the outcome is unknown: the requester actuator stopped while the job ran";
// A job an earlier run of the actuator took and stopped before its command started.
inline constexpr std::string_view kDeliveryNotRunActuatorStoppedReason =
    "not run: the requester actuator stopped before the job's command started";
// A job whose grant was held by an earlier run of the actuator: it cannot be authorized any more.
inline constexpr std::string_view kDeliveryNotRunRestartedReason =
    "not run: the actuator restarted before the job started";
// A job whose record could not be written (a full disk, say): run, a crash would leave no trace.
inline constexpr std::string_view kDeliveryNotRunUnrecordedReason =
    "not run: the job could not be recorded before it started";
// The same where the file system holding the records is full.
inline constexpr std::string_view kDeliveryNotRunDiskFullReason =
    "not run: the job could not be recorded before it started: the disk is full";

// Posts one body to a path of the delivery jobs' routes for a kind of job; throws the core
// request's error.
using DeliveryJobPost = std::function<void(const std::string& path, const Json& body)>;
// The same for the kind a record names (a capability of the delivery jobs' routes).
using DeliveryJobKindPost = std::function<void(std::string_view capability, const std::string& path, const Json& body)>;

// {status, message: null, details}.
Json deliveryJobAcknowledgement(std::string_view status, const Json& details);
// The fixed details of a failed job: the delivery action as received, and that no secret went back;
// with `reason` under kDeliveryFailureReasonKey when given.
Json deliveryJobFailureDetails(const Json& deliveryAction, std::optional<std::string_view> reason = std::nullopt);
std::string deliveryJobAcknowledgementPath(const std::string& jobID);

// Posts the acknowledgement of the recorded job and settles its record by the core's answer: 2xx
// removes it; 409 (the core has its outcome) removes it with a line; either sets it aside when it
// cannot be removed; 400 and 404 (the core refuses this body, or knows no such job) set it aside;
// any other answer, or none, leaves it pending for a later attempt until its retry window has
// passed, then sets it aside. Never throws. True when the record is left pending.
bool acknowledgeRecordedDeliveryJob(const DeliveryJobRecord& record, const Json& body, const DeliveryJobPost& post);

// The machine id of the custody in force now, or none when it cannot be read.
using DeliveryJobCustody = std::function<std::optional<std::string>()>;

// Acknowledges each pending record that is due, under the kind it names (a record that cannot be
// read, under the native-action kind: both kinds' routes take any job's acknowledgement): with the
// outcome it keeps; as not run when it notes that its command never started; else as failed with
// its outcome unknown. An entry that is no regular file, one whose file name is no job id, one whose
// kind no acknowledgement route allows and a record taken under another custody than `custody`
// names are set aside unsent. Never throws.
void acknowledgeDueDeliveryJobs(const DeliveryJobKindPost& post, const DeliveryJobCustody& custody);

// The body a pending record is acknowledged with.
Json pendingDeliveryJobAcknowledgement(const DeliveryJobRecord& record);

// The seeded machine id of the active lifecycle record, or none when there is none.
std::optional<std::string> currentDeliveryJobCustody();

}  // namespace corvane
