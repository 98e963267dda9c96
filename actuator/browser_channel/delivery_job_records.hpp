#pragma once

// The actuator's own record of the delivery jobs its pollers took and the core has not taken the
// acknowledgement of yet: one small file per job in <application support>/Delivery Jobs. A record
// is a line of what the job is, written to a temporary name and renamed (a crash leaves the whole
// line or no record), followed by lines appended as the job goes on: that its command is about to
// start (synced with the directory before the command can run: whatever a crash of the machine
// brings back, a command that may have run is never reported as not run), its acknowledgement body
// once it ended (synced), and when its first acknowledgement failed (not synced: losing it only
// starts the retry window again). A reader takes every complete line, skips a last one a crash cut
// short, and counts a member only when it has its type (any other value is read as its absence).
// An entry in a record's place that is no regular file (a pipe, a socket, a device, a directory, a
// link), or whose name no job can have (no job id the acknowledgement's route carries, a name that
// is not UTF-8 included), is no record a poller wrote: it is never opened nor sent, and is set aside
// at its first round by its name.
// The record goes (without a sync) once the core has the acknowledgement. A record that is not this
// run's running job is pending: the core still waits for its outcome. A record that cannot be read
// is pending too, known by its file name: whatever fails in its reading fails it alone, never the
// listing. A pending record is acknowledged again with a doubling pause, within a window that
// counts from its first failure; a record the actuator gives up on (its window passed, the core
// refused it for good, it was taken under another custody, its kind has no acknowledgement route,
// it is no record a poller wrote, or the core has its acknowledgement and it could not be removed)
// is moved into "Set Aside" beside the records, with why, for an operator to read, and is never sent
// again: a record beside its own set-aside copy is one whose move a crash cut off, and is removed
// unsent. One that cannot be moved either stays in place, skipped for the rest of the run.
//
// Thread contract: one process-wide instance; its lock guards what this process knows of the
// records (the ones it runs, the ones being acknowledged now, their retry schedule and the
// acknowledgements it keeps) and is held for that bookkeeping and the reading of the pending
// records, never across a record's write or a core request.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace corvane {

inline constexpr std::string_view kDeliveryJobRecordsDirectoryName = "Delivery Jobs";
// Inside the records' directory: the records the actuator gave up on, each with why.
inline constexpr std::string_view kSetAsideDeliveryJobRecordsDirectoryName = "Set Aside";
// A record holds a job id, a few short names and, once the job ended, its acknowledgement, whose
// details may carry a command's standard output and error: each read up to 1 MiB, and JSON writes
// a byte as at most six. Anything larger is not one of ours.
inline constexpr std::size_t kDeliveryJobRecordMaximumBytes = 16 * 1024 * 1024;

// The first retry of an acknowledgement the core did not take waits this long, and each later one
// twice the one before: a core restarting or a network fault passing answers within seconds.
inline constexpr std::int64_t kDeliveryJobAcknowledgementFirstRetryMillis = 1000;
// A pause between two attempts grows no longer than this, so an answer that comes back late is
// still seen within the window.
inline constexpr std::int64_t kDeliveryJobAcknowledgementLongestPauseMillis = 30000;
// How long after its first failed attempt (kept in the record, so across restarts) a record is still
// acknowledged again; the next failure after that sets it aside. Five minutes outlast a core's
// restart or a network's brief fault; an answer that lasts longer (a session refused after its
// renewal, 403, 410, 422, a core that stays down or never answers) will not change by itself.
inline constexpr std::int64_t kDeliveryJobAcknowledgementRetryWindowMillis = 300000;

// A job as its record keeps it.
struct DeliveryJobRecord {
    std::string jobID;
    std::string capability;
    std::string deliveryAction;
    // The machine the job was taken under; empty in a record written before records named it.
    std::string seededMachineID;
    // The acknowledgement body once the job's outcome is known; none for a job cut off before.
    std::optional<Json> acknowledgement;
    // Whether the record notes its command's start (a record of an earlier build does not: whether
    // its command began is unknown), and whether it did: a command not noted never began.
    bool notesCommandStart = false;
    bool commandStarting = false;
    // When the first acknowledgement of the job failed (wall clock), once one has.
    std::optional<std::int64_t> firstFailureEpochMillis = std::nullopt;
    // The file could not be read: its name (the job id, less ".json") is all that is known.
    bool unreadable = false;
    // What is in the record's place when it is no regular file (its S_IFMT bits; 0 for a file):
    // never opened, and unreadable too.
    unsigned placeType = 0;
};

// Why the actuator gave up on a record (the set-aside record's "reason").
inline constexpr std::string_view kSetAsideCustodyChanged = "taken_under_another_custody";
inline constexpr std::string_view kSetAsideRefusedByTheCore = "refused_by_the_core";
inline constexpr std::string_view kSetAsideRetryWindowPassed = "retry_window_passed";
inline constexpr std::string_view kSetAsideNamesNoJob = "file_names_no_job";
inline constexpr std::string_view kSetAsideNoRegularFile = "no_regular_file";
inline constexpr std::string_view kSetAsideNoAcknowledgementRoute = "kind_has_no_acknowledgement_route";
inline constexpr std::string_view kSetAsideNotRemoved = "acknowledged_not_removed";
// A directory found in a record's place cannot be removed as a file is: it is moved into the
// set-aside directory beside the record's set-aside copy, named as the copy followed by this.
inline constexpr std::string_view kSetAsideDirectorySuffix = ".directory";

// The name a directory found in a record's place is moved to, beside the record's set-aside copy
// named NAME: NAME and kSetAsideDirectorySuffix, or, where that passes the longest name a
// directory entry can have, the start of NAME, a digest of the whole of it and the suffix.
std::string setAsideDirectoryName(const std::string& name);

class RequesterDeliveryJobRecords {
public:
    static RequesterDeliveryJobRecords& shared();

    // Records the job as taken (renamed into place, not synced: a job whose command never started
    // needs no more). Throws when it cannot: the job must then not run.
    void recordTaken(const DeliveryJobRecord& record);
    // Notes in the job's record that its command starts now, durably, with the record's name.
    // Throws when it cannot: the command must then not start.
    void noteCommandStarting(const std::string& jobID);
    // Keeps the acknowledgement body of a job this run took in its record, durably when it can (a
    // record it cannot add to keeps it for this run). Never throws.
    void keepAcknowledgement(const std::string& jobID, const Json& acknowledgement);
    // The core has the job's acknowledgement, or its outcome already: its record goes, not durably (a
    // record the machine's crash brings back is settled again by the core's answer). True when it
    // went, or was gone already; false when it is still there (a directory in its place, a
    // directory that refuses the removal): nothing is forgotten then, and the caller sets it aside.
    // Never throws.
    bool remove(const std::string& jobID);

    // Claims the pending records whose next attempt is due and that no other caller claimed; the
    // caller ends each claim with remove(), retryLater(), setAside() or release().
    std::vector<DeliveryJobRecord> claimDue();
    // How long until the next pending record is due, on the steady clock: 0 when one is due now,
    // none when no record is pending.
    std::optional<std::int64_t> millisecondsUntilNextDue();
    // An acknowledgement of the job failed for now. True when it is tried again later (the job is
    // then pending, if it was running); false when its retry window, counted from the first failure
    // the record keeps, has passed, and the caller sets it aside. A first failure is added to the
    // record. A record's reading keeps the earliest first failure a window can have begun at
    // (between the wall clock's epoch and the reading): one later than now (a clock set back, a
    // damaged line) is read as absent, so the failure added then is the one every later start
    // counts from, also once the clock has passed the other. Within a run the window is measured on
    // the steady clock from that first failure: a wall clock set back meanwhile does not lengthen it.
    bool retryLater(const DeliveryJobRecord& record);
    // Ends a claim without an attempt: the record is due again after the pause an attempt's failure
    // would have given it (doubling as retryLater's does), so a fault that comes back at every
    // round waits its turn; its retry window is left as it was.
    void release(const std::string& jobID);
    // Moves the record into the set-aside directory with `reason` and `answer` (what the core last
    // answered) and forgets it. A record that cannot be moved is left in place and no longer sent or
    // waited for in this run. Never throws.
    // Whether the record went: false leaves it in place, skipped for the rest of the run.
    bool setAside(const DeliveryJobRecord& record, std::string_view reason, std::string_view answer);
    // The job ids of the pending records.
    std::set<std::string> recordedJobIDs();

    // Removes the temporary files a crash left in the records' directories. For the start, before
    // any record is written.
    static void removeLeftoverTemporaryFiles();

private:
    // When a pending record is next due (steady clock) and since when it fails (steady clock: the
    // record's first failure carried over from the wall clock when this run first failed it; none
    // while no attempt of this run failed), with the last pause it waited (0 before any).
    struct Retry {
        std::optional<std::int64_t> failingSinceMillis;
        std::int64_t pauseMillis = 0;
        std::int64_t nextAttemptMillis = 0;
    };

    // The pending records of the directory, listed and read afresh at every call: a record grows
    // by appended lines, which leave the directory's change time as it was. Caller holds lock_.
    std::vector<DeliveryJobRecord> pendingLocked();
    // When the pending record is next attempted (steady clock; 0 for at once), or none while it is
    // claimed: what claimDue and millisecondsUntilNextDue both go by. Caller holds lock_.
    std::optional<std::int64_t> nextAttemptLocked(const std::string& jobID) const;
    // Drops what this process knows of the job. Caller holds lock_.
    void forgetLocked(const std::string& jobID);
    // Makes the job due again after its next pause. Caller holds lock_.
    void pauseLocked(Retry& retry, std::int64_t firstRetryMillis, std::int64_t now);

    std::mutex lock_;
    std::set<std::string> taken_;     // lock_; records of jobs this process runs now
    std::set<std::string> claimed_;   // lock_; pending records being acknowledged now
    std::set<std::string> givenUp_;   // lock_; entries set aside that could not be moved, by job id
    std::set<std::string> named_;     // lock_; unreadable files already named in a line
    std::set<std::string> durable_;   // lock_; records of this run whose name is synced
    std::map<std::string, Retry> retries_;  // lock_
    std::map<std::string, Json> kept_;      // lock_; acknowledgements of this run's jobs
};

// The records' directory, built afresh at every call.
std::string requesterDeliveryJobRecordsDirectory();
// The set-aside records' directory inside it.
std::string requesterSetAsideDeliveryJobRecordsDirectory();

}  // namespace corvane
