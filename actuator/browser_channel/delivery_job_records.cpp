#include "actuator/browser_channel/delivery_job_records.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "actuator/browser_channel/browser_actuator_error.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/json/json.hpp"
#include "platform/keychain/file_io.hpp"
#include "platform/paths/paths.hpp"

namespace corvane {
namespace {

constexpr std::string_view kRecordSuffix = ".json";
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

std::string recordPath(const std::string& directory, const std::string& jobID) {
    return paths::joinPath(directory, jobID + std::string(kRecordSuffix));
}

std::optional<InterruptedDeliveryJob> readRecord(const std::string& path) {
    const std::optional<Bytes> bytes = keychain::readSmallRegularFile(path, kDeliveryJobRecordMaximumBytes);
    if (!bytes) return std::nullopt;
    const std::optional<Json> record =
        readJSON(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!record || !record->is_object()) return std::nullopt;
    InterruptedDeliveryJob job{textField(*record, "job_id"), textField(*record, "capability"),
                               textField(*record, "delivery_action")};
    if (job.jobID.empty() || job.capability.empty()) return std::nullopt;
    return job;
}

}  // namespace

std::string requesterDeliveryJobRecordsDirectory() {
    return paths::joinPath(paths::applicationSupportDirectory(), std::string(kDeliveryJobRecordsDirectoryName));
}

RequesterDeliveryJobRecords& RequesterDeliveryJobRecords::shared() {
    // Never destroyed: the pollers' ticks run on the global pool's detached threads, which may still
    // use it while the process's static objects are destroyed.
    static RequesterDeliveryJobRecords* const records = new RequesterDeliveryJobRecords();
    return *records;
}

void RequesterDeliveryJobRecords::recordTaken(const std::string& jobID, std::string_view capability,
                                              const std::string& deliveryAction) {
    const std::string directory = requesterDeliveryJobRecordsDirectory();
    // Only a private directory of this user holds them: whoever else could write there could
    // forge or hide a job's outcome.
    paths::ensureDirectory(directory, 0700);
    {
        std::lock_guard<std::mutex> guard(lock_);
        taken_.insert(jobID);
    }
    const Json record{{"job_id", jobID}, {"capability", capability}, {"delivery_action", deliveryAction}};
    const std::string text = record.dump();
    const Bytes bytes(text.begin(), text.end());
    const std::string path = recordPath(directory, jobID);
    // A new job's record is written in place: a part of one that a crash left is skipped by the
    // listing, as the temporary file of a replacement would be, and the job's secret is opened only
    // once the whole record and its name are synced. A record of this job an earlier run left is
    // replaced.
    if (!keychain::createFileDurably(path, bytes) && !keychain::replaceFileDurably(path, bytes)) {
        remove(jobID);
        throw browserActuatorError(CorvaneBrowserActuatorError::deliveryJobNotRecorded);
    }
}

void RequesterDeliveryJobRecords::remove(const std::string& jobID) {
    const std::string directory = requesterDeliveryJobRecordsDirectory();
    // The removal is not synced: a record that a crash of the machine brings back names a job the
    // core has settled, and the next start's acknowledgement of it is answered as settled and
    // removes it again. The next record written syncs the directory, this removal with it.
    ::unlink(recordPath(directory, jobID).c_str());
    std::lock_guard<std::mutex> guard(lock_);
    taken_.erase(jobID);
    claimed_.erase(jobID);
    if (listing_) {
        std::erase_if(listing_->interrupted, [&](const InterruptedDeliveryJob& job) { return job.jobID == jobID; });
    }
}

const std::vector<InterruptedDeliveryJob>& RequesterDeliveryJobRecords::interruptedLocked() {
    static const std::vector<InterruptedDeliveryJob> none;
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
        return listing_->interrupted;
    }
    Listing listing{directory, info.st_dev, info.st_ino, modified, {}};
    if (paths::examineDirectory(directory) == paths::DirectoryTrust::trusted) {
        if (DIR* entries = ::opendir(directory.c_str())) {
            while (const dirent* entry = ::readdir(entries)) {
                const std::string name = entry->d_name;
                if (!name.ends_with(kRecordSuffix) || name.starts_with(".")) continue;
                const std::optional<InterruptedDeliveryJob> job = readRecord(paths::joinPath(directory, name));
                // A record names its own file: anything else was not written by a poller.
                if (!job || recordPath(directory, job->jobID) != paths::joinPath(directory, name)) continue;
                if (!taken_.contains(job->jobID)) listing.interrupted.push_back(*job);
            }
            ::closedir(entries);
        }
    }
    listing_ = std::move(listing);
    return listing_->interrupted;
}

std::vector<InterruptedDeliveryJob> RequesterDeliveryJobRecords::claimInterrupted(std::string_view capability) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<InterruptedDeliveryJob> claimed;
    for (const InterruptedDeliveryJob& job : interruptedLocked()) {
        if (job.capability != capability || claimed_.contains(job.jobID)) continue;
        claimed_.insert(job.jobID);
        claimed.push_back(job);
    }
    return claimed;
}

void RequesterDeliveryJobRecords::release(const std::string& jobID) {
    std::lock_guard<std::mutex> guard(lock_);
    claimed_.erase(jobID);
}

bool RequesterDeliveryJobRecords::interruptedRemain(std::string_view capability) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::vector<InterruptedDeliveryJob>& interrupted = interruptedLocked();
    return std::any_of(interrupted.begin(), interrupted.end(),
                       [&](const InterruptedDeliveryJob& job) { return job.capability == capability; });
}

}  // namespace corvane
