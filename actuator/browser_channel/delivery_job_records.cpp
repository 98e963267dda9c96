#include "actuator/browser_channel/delivery_job_records.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "actuator/browser_channel/browser_actuator_error.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "common/test_limits.hpp"
#include "platform/clock/clock.hpp"
#include "platform/keychain/file_io.hpp"
#include "platform/paths/paths.hpp"

namespace corvane {
namespace {

constexpr std::string_view kRecordSuffix = ".json";
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;

// The retry limits of this run: a test build lets a black-box test shorten them.
struct RetryLimits {
    std::int64_t firstRetryMillis = kDeliveryJobAcknowledgementFirstRetryMillis;
    std::int64_t windowMillis = kDeliveryJobAcknowledgementRetryWindowMillis;
};

RetryLimits retryLimits() {
    RetryLimits limits;
#ifdef CORVANE_TESTING
    shortenLimitFromEnvironment("CORVANE_TEST_DELIVERY_ACK_FIRST_RETRY_MS", limits.firstRetryMillis);
    shortenLimitFromEnvironment("CORVANE_TEST_DELIVERY_ACK_RETRY_WINDOW_MS", limits.windowMillis);
#endif
    return limits;
}

std::int64_t steadyMillis() { return currentClock().steadyNanoseconds() / kNanosecondsPerMillisecond; }

std::string recordPath(const std::string& directory, const std::string& jobID) {
    return paths::joinPath(directory, jobID + std::string(kRecordSuffix));
}

Bytes bytesOf(const Json& value) {
    const std::string text = value.dump();
    return Bytes(text.begin(), text.end());
}

// The one form of a record, for its writer, its rewrite and its set-aside copy.
Json recordJSON(const DeliveryJobRecord& record) {
    Json json{{"job_id", record.jobID},
              {"capability", record.capability},
              {"delivery_action", record.deliveryAction},
              {"seeded_machine_id", record.seededMachineID}};
    if (record.acknowledgement) json["acknowledgement"] = *record.acknowledgement;
    return json;
}

std::optional<DeliveryJobRecord> readRecord(const std::string& path) {
    const std::optional<Bytes> bytes = keychain::readSmallRegularFile(path, kDeliveryJobRecordMaximumBytes);
    if (!bytes) return std::nullopt;
    const std::optional<Json> json =
        readJSON(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!json || !json->is_object()) return std::nullopt;
    DeliveryJobRecord record{textField(*json, "job_id"), textField(*json, "capability"),
                             textField(*json, "delivery_action"), textField(*json, "seeded_machine_id"), std::nullopt};
    if (record.jobID.empty() || record.capability.empty()) return std::nullopt;
    const Json* acknowledgement = objectMemberIfPresent(*json, "acknowledgement");
    if (acknowledgement != nullptr) record.acknowledgement = *acknowledgement;
    return record;
}

// A new file is written in place (its reader skips a part a crash left); an existing one replaced.
bool writeDurably(const std::string& path, const Bytes& bytes) {
    return keychain::createFileDurably(path, bytes) || keychain::replaceFileDurably(path, bytes);
}

}  // namespace

std::string requesterDeliveryJobRecordsDirectory() {
    return paths::joinPath(paths::applicationSupportDirectory(), std::string(kDeliveryJobRecordsDirectoryName));
}

std::string requesterSetAsideDeliveryJobRecordsDirectory() {
    return paths::joinPath(requesterDeliveryJobRecordsDirectory(), std::string(kSetAsideDeliveryJobRecordsDirectoryName));
}

RequesterDeliveryJobRecords& RequesterDeliveryJobRecords::shared() {
    // Never destroyed: the pollers' ticks run on the global pool's detached threads, which may still
    // use it while the process's static objects are destroyed.
    static RequesterDeliveryJobRecords* const records = new RequesterDeliveryJobRecords();
    return *records;
}

void RequesterDeliveryJobRecords::recordTaken(const DeliveryJobRecord& record) {
    const std::string directory = requesterDeliveryJobRecordsDirectory();
    // Only a private directory of this user holds them: whoever else could write there could
    // forge or hide a job's outcome.
    paths::ensureDirectory(directory, 0700);
    {
        std::lock_guard<std::mutex> guard(lock_);
        taken_.insert(record.jobID);
    }
    // The job's secret is opened only once the whole record and its name are synced. A record of
    // this job an earlier run left is replaced.
    if (!writeDurably(recordPath(directory, record.jobID), bytesOf(recordJSON(record)))) {
        std::lock_guard<std::mutex> guard(lock_);
        taken_.erase(record.jobID);
        throw browserActuatorError(CorvaneBrowserActuatorError::deliveryJobNotRecorded);
    }
}

void RequesterDeliveryJobRecords::keepAcknowledgement(const std::string& jobID, const Json& acknowledgement) {
    const std::string path = recordPath(requesterDeliveryJobRecordsDirectory(), jobID);
    std::optional<DeliveryJobRecord> record;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!taken_.contains(jobID)) return;
        kept_[jobID] = acknowledgement;
    }
    try {
        record = readRecord(path);
        if (!record) return;
        record->acknowledgement = acknowledgement;
        // Replaced whole: a crash leaves the record as taken or as ended, never a part.
        keychain::replaceFileDurably(path, bytesOf(recordJSON(*record)));
    } catch (...) {
        // The outcome is kept for this run; a later start would report the job cut off.
    }
}

void RequesterDeliveryJobRecords::remove(const std::string& jobID) {
    // The removal is not synced: a record that a crash of the machine brings back names a job the
    // core has settled, and the next start's acknowledgement of it is answered as settled and
    // removes it again. The next record written syncs the directory, this removal with it.
    ::unlink(recordPath(requesterDeliveryJobRecordsDirectory(), jobID).c_str());
    std::lock_guard<std::mutex> guard(lock_);
    forgetLocked(jobID);
}

void RequesterDeliveryJobRecords::forgetLocked(const std::string& jobID) {
    taken_.erase(jobID);
    claimed_.erase(jobID);
    retries_.erase(jobID);
    kept_.erase(jobID);
    if (listing_) {
        std::erase_if(listing_->pending, [&](const DeliveryJobRecord& record) { return record.jobID == jobID; });
    }
}

const std::vector<DeliveryJobRecord>& RequesterDeliveryJobRecords::pendingLocked() {
    static const std::vector<DeliveryJobRecord> none;
    const std::string directory = requesterDeliveryJobRecordsDirectory();
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        listing_.reset();
        return none;
    }
    const std::int64_t modified =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * kNanosecondsPerSecond + info.st_mtim.tv_nsec;
    if (listing_ && listing_->directory == directory && listing_->device == info.st_dev &&
        listing_->inode == info.st_ino && listing_->modifiedNanoseconds == modified) {
        return listing_->pending;
    }
    Listing listing{directory, info.st_dev, info.st_ino, modified, {}};
    if (paths::examineDirectory(directory) == paths::DirectoryTrust::trusted) {
        if (DIR* entries = ::opendir(directory.c_str())) {
            while (const dirent* entry = ::readdir(entries)) {
                const std::string name = entry->d_name;
                if (!name.ends_with(kRecordSuffix) || name.starts_with(".")) continue;
                std::optional<DeliveryJobRecord> record = readRecord(paths::joinPath(directory, name));
                // A record names its own file: anything else was not written by a poller.
                if (!record || recordPath(directory, record->jobID) != paths::joinPath(directory, name)) continue;
                if (taken_.contains(record->jobID) || givenUp_.contains(record->jobID)) continue;
                listing.pending.push_back(std::move(*record));
            }
            ::closedir(entries);
        }
    }
    listing_ = std::move(listing);
    return listing_->pending;
}

std::vector<DeliveryJobRecord> RequesterDeliveryJobRecords::claimDue(std::string_view capability) {
    const std::int64_t now = steadyMillis();
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<DeliveryJobRecord> claimed;
    for (const DeliveryJobRecord& record : pendingLocked()) {
        if (record.capability != capability || claimed_.contains(record.jobID)) continue;
        const auto retry = retries_.find(record.jobID);
        if (retry != retries_.end() && now < retry->second.nextAttemptMillis) continue;
        claimed_.insert(record.jobID);
        claimed.push_back(record);
        // What this run kept wins over a record it could not rewrite.
        const auto kept = kept_.find(record.jobID);
        if (kept != kept_.end()) claimed.back().acknowledgement = kept->second;
    }
    return claimed;
}

bool RequesterDeliveryJobRecords::retryLater(const std::string& jobID) {
    const RetryLimits limits = retryLimits();
    const std::int64_t now = steadyMillis();
    std::lock_guard<std::mutex> guard(lock_);
    claimed_.erase(jobID);
    if (taken_.erase(jobID) > 0) {
        // A job of this run joins the pending ones: the next listing must see it.
        listing_.reset();
    }
    auto [retry, first] = retries_.try_emplace(jobID, Retry{now, 0, 0});
    if (!first && now - retry->second.firstFailureMillis >= limits.windowMillis) return false;
    retry->second.pauseMillis =
        first ? limits.firstRetryMillis
              : std::min(retry->second.pauseMillis * 2, kDeliveryJobAcknowledgementLongestPauseMillis);
    retry->second.nextAttemptMillis = now + retry->second.pauseMillis;
    return true;
}

void RequesterDeliveryJobRecords::release(const std::string& jobID) {
    std::lock_guard<std::mutex> guard(lock_);
    claimed_.erase(jobID);
}

void RequesterDeliveryJobRecords::setAside(const DeliveryJobRecord& record, std::string_view reason,
                                           std::string_view answer) {
    const std::string path = recordPath(requesterDeliveryJobRecordsDirectory(), record.jobID);
    bool moved = false;
    try {
        const std::string aside = requesterSetAsideDeliveryJobRecordsDirectory();
        paths::ensureDirectory(aside, 0700);
        const std::string target = recordPath(aside, record.jobID);
        Json kept = recordJSON(record);
        kept["set_aside"] = Json{{"reason", reason},
                                 {"last_answer", answer},
                                 {"at", utcTimestampText(currentClock().wallMilliseconds())}};
        // The copy with why is synced before the record goes; a record that cannot be copied is
        // moved as it is.
        moved = (writeDurably(target, bytesOf(kept)) && ::unlink(path.c_str()) == 0) ||
                std::rename(path.c_str(), target.c_str()) == 0;
    } catch (...) {
        moved = false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    forgetLocked(record.jobID);
    if (!moved) {
        givenUp_.insert(record.jobID);
        listing_.reset();
    }
}

bool RequesterDeliveryJobRecords::pendingRemain(std::string_view capability) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::vector<DeliveryJobRecord>& pending = pendingLocked();
    return std::any_of(pending.begin(), pending.end(),
                       [&](const DeliveryJobRecord& record) { return record.capability == capability; });
}

}  // namespace corvane
