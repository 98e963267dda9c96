// A delivery-job record as the records' directory holds it, whatever its bytes: any process of the
// user can write there, and a crash or a full disk can cut a line short. The whole input is one
// record's file. Every reader of the records then looks at it: the file is listed (read, or known
// by its name as unreadable), never taking the listing down; its acknowledgement is made; a failed
// attempt is retried within the window its kept first failure allows (a kept time outside the
// wall clock's epoch and now counting as now); and a record given back without an attempt, like
// one that failed, waits its pause before it is due again.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "actuator/browser_channel/delivery_job_acknowledgements.hpp"
#include "actuator/browser_channel/delivery_job_records.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/paths/paths.hpp"

using namespace corvane;

namespace {

constexpr const char* kJobID = "job_fuzzed";

ManualClock& fuzzClock() {
    static const std::shared_ptr<ManualClock> installed = [] {
        auto made = std::make_shared<ManualClock>();
        installClock(made);
        return made;
    }();
    return *installed;
}

// The one record claimed now; a finding when there is not exactly that one.
DeliveryJobRecord claimedRecord(RequesterDeliveryJobRecords& records) {
    const std::vector<DeliveryJobRecord> claimed = records.claimDue();
    if (claimed.size() != 1 || claimed.front().jobID != kJobID) fuzzing::finding("the record due is not claimed alone");
    return claimed.front();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::usePrivateHome();
    (void)fuzzClock();
    paths::ensureDirectory(requesterDeliveryJobRecordsDirectory(), 0700);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RequesterDeliveryJobRecords& records = RequesterDeliveryJobRecords::shared();
    {
        std::ofstream file(requesterDeliveryJobRecordsDirectory() + "/" + kJobID + ".json",
                           std::ios::binary | std::ios::trunc);
        file << fuzzing::textOf(data, size);
    }
    if (records.recordedJobIDs() != std::set<std::string>{kJobID}) fuzzing::finding("the record is not listed");
    if (records.millisecondsUntilNextDue() != 0) fuzzing::finding("a record never attempted is not due now");

    // Given back without an attempt: due again only after a pause.
    DeliveryJobRecord record = claimedRecord(records);
    records.release(kJobID);
    const std::optional<std::int64_t> afterRelease = records.millisecondsUntilNextDue();
    if (!afterRelease || *afterRelease <= 0) fuzzing::finding("a record given back is due again at once");
    if (!records.claimDue().empty()) fuzzing::finding("a record given back is claimed again at once");
    fuzzClock().advanceMilliseconds(*afterRelease);

    record = claimedRecord(records);
    try {
        (void)pendingDeliveryJobAcknowledgement(record);
    } catch (...) {
        fuzzing::finding("the record's acknowledgement cannot be made");
    }
    const std::int64_t now = fuzzClock().wallMilliseconds();
    std::int64_t firstFailure = record.firstFailureEpochMillis.value_or(now);
    if (firstFailure < 0 || firstFailure > now) firstFailure = now;
    const bool withinWindow = now - firstFailure < kDeliveryJobAcknowledgementRetryWindowMillis;
    if (records.retryLater(record) != withinWindow) fuzzing::finding("the retry window is not counted from its start");
    if (withinWindow) {
        const std::optional<std::int64_t> afterFailure = records.millisecondsUntilNextDue();
        if (!afterFailure || *afterFailure <= 0) fuzzing::finding("a failed record is due again at once");
    }
    records.remove(kJobID);
    return 0;
}
