#pragma once

// The actuator's own record of the delivery jobs its pollers took and have not acknowledged yet:
// one small file per job in <application support>/Delivery Jobs, written durably before the job's
// secret is opened and removed (without a sync) once the core has the acknowledgement. A record
// still there from an earlier run of the actuator names a job cut off by the actuator's end: its
// command may or may not have run, and the core still waits for its outcome.
//
// Thread contract: one process-wide instance; its lock guards what this process knows of the
// records (the ones it wrote, the ones being acknowledged now and the last listing of the
// directory) and is held for that bookkeeping alone, never across a file write or a core request.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr std::string_view kDeliveryJobRecordsDirectoryName = "Delivery Jobs";
// A record holds a job id and two short names; anything larger is not one of ours.
inline constexpr std::size_t kDeliveryJobRecordMaximumBytes = 4096;

// A job taken by an earlier run of the actuator and never acknowledged.
struct InterruptedDeliveryJob {
    std::string jobID;
    std::string capability;
    std::string deliveryAction;
};

class RequesterDeliveryJobRecords {
public:
    static RequesterDeliveryJobRecords& shared();

    // Records the job as taken, durably. Throws when it cannot: the job must then not run.
    void recordTaken(const std::string& jobID, std::string_view capability, const std::string& deliveryAction);
    // The job is acknowledged (or settled otherwise): its record goes, not durably (a record the
    // machine's crash brings back is settled again by the core's answer). Never throws.
    void remove(const std::string& jobID);

    // Claims the records of `capability` left by an earlier run and not claimed by another caller
    // now; the caller ends each claim with remove() or release().
    std::vector<InterruptedDeliveryJob> claimInterrupted(std::string_view capability);
    // Ends a claim without removing the record: a later attempt acknowledges it.
    void release(const std::string& jobID);
    // Whether records of `capability` from an earlier run remain, claimed or not.
    bool interruptedRemain(std::string_view capability);

private:
    // The directory as last listed: its identity and change time, and the interrupted jobs in it.
    struct Listing {
        std::string directory;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t modifiedNanoseconds = 0;
        std::vector<InterruptedDeliveryJob> interrupted;
    };

    // The interrupted jobs of the directory now, listed again only when it changed. Caller holds
    // lock_.
    const std::vector<InterruptedDeliveryJob>& interruptedLocked();

    std::mutex lock_;
    std::set<std::string> taken_;    // lock_; records this process wrote and still holds
    std::set<std::string> claimed_;  // lock_; interrupted records being acknowledged now
    std::optional<Listing> listing_;  // lock_
};

// The records' directory, built afresh at every call.
std::string requesterDeliveryJobRecordsDirectory();

}  // namespace corvane
