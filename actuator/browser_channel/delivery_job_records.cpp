#include "actuator/browser_channel/delivery_job_records.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "actuator/browser_channel/browser_actuator_error.hpp"
#include "actuator/core_channel/route_allow_list.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "common/failure_stage.hpp"
#include "common/native_messaging_frame.hpp"
#include "common/test_limits.hpp"
#include "platform/clock/clock.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/keychain/file_io.hpp"
#include "platform/paths/paths.hpp"
#include "platform/text/terminal_text.hpp"

namespace corvane {
namespace {

constexpr std::string_view kRecordSuffix = ".json";
constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;

// The members of a record's lines beyond its first.
constexpr std::string_view kCommandStartingKey = "command_starting";
constexpr std::string_view kAcknowledgementKey = "acknowledgement";
constexpr std::string_view kFirstFailureKey = "first_failed_at_epoch_ms";
// In the first line of a record that notes its command's start.
constexpr std::string_view kNotesCommandStartKey = "notes_command_start";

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

// One line of a record: compact JSON (which never holds a line break) and its end.
Bytes lineOf(const Json& value) {
    std::string text = value.dump();
    text.push_back('\n');
    return Bytes(text.begin(), text.end());
}

// A line added to a record begins a line of its own whatever the file ends with: a first line an
// earlier build wrote without its end, or a part of a line a crash cut short, which then stays a
// line of its own that the reader skips.
Bytes addedLineOf(const Json& value) {
    Bytes bytes = lineOf(value);
    bytes.insert(bytes.begin(), '\n');
    return bytes;
}

// What is in a record's place when it is no regular file, as a line and a set-aside copy name it.
std::string placeWord(unsigned placeType) {
    return std::string(files::FileNotOpened{0, static_cast<mode_t>(placeType)}.word());
}

// The first line of a record.
Json firstLine(const DeliveryJobRecord& record) {
    Json json{{"job_id", record.jobID},
              {"capability", record.capability},
              {"delivery_action", record.deliveryAction},
              {"seeded_machine_id", record.seededMachineID}};
    if (record.notesCommandStart) json[std::string(kNotesCommandStartKey)] = true;
    return json;
}

// The whole of a record as one object, for its set-aside copy.
Json wholeRecord(const DeliveryJobRecord& record) {
    Json json = firstLine(record);
    // A name that is no job's may be no UTF-8 either: kept escaped, as a line shows it.
    json["job_id"] = text::terminalSafeText(record.jobID);
    if (record.commandStarting) json[std::string(kCommandStartingKey)] = true;
    if (record.acknowledgement) json[std::string(kAcknowledgementKey)] = *record.acknowledgement;
    if (record.firstFailureEpochMillis) json[std::string(kFirstFailureKey)] = *record.firstFailureEpochMillis;
    if (record.unreadable) json["unreadable"] = true;
    if (record.placeType != 0) json["type"] = placeWord(record.placeType);
    return json;
}

// Whether the member is there and is the boolean true: a member of another type counts as absent.
bool isTrueMember(const Json& object, std::string_view key) {
    const Json* member = memberIfPresent(object, key);
    return member != nullptr && member->is_boolean() && member->get<bool>();
}

// The record in a file's bytes: its first line (or the whole file, as an earlier build wrote it),
// then each complete line after it; an empty line, or one that does not parse (a part a crash
// left, ended by a later line's start), is skipped, and so is a last line without its end. A member
// counts only when it has its type: any other value of it is read as its absence. So does a first
// failure no window can have begun at, before the wall clock's epoch or after `wallNow` (a clock
// set back since, a damaged line): the record is then retried as one that never failed, and the
// failure its next attempt adds counts from then on, at every later start too. Of several, the
// earliest counts: a line that was ahead of the clock when the real failure was added after it
// never takes that one's place once the clock has passed it.
std::optional<DeliveryJobRecord> parsedRecord(std::string_view text, std::int64_t wallNow) {
    std::size_t end = text.find('\n');
    const std::optional<Json> first = readJSON(text.substr(0, end));
    if (!first || !first->is_object()) return std::nullopt;
    DeliveryJobRecord record{textField(*first, "job_id"), textField(*first, "capability"),
                             textField(*first, "delivery_action"), textField(*first, "seeded_machine_id"), std::nullopt};
    if (record.jobID.empty() || record.capability.empty()) return std::nullopt;
    record.notesCommandStart = isTrueMember(*first, kNotesCommandStartKey);
    // A record of an earlier build kept its acknowledgement in its one object.
    if (const Json* acknowledgement = objectMemberIfPresent(*first, kAcknowledgementKey)) {
        record.acknowledgement = *acknowledgement;
    }
    while (end != std::string_view::npos) {
        const std::size_t from = end + 1;
        end = text.find('\n', from);
        if (end == std::string_view::npos) break;
        const std::optional<Json> line = readJSON(text.substr(from, end - from));
        if (!line || !line->is_object()) continue;
        if (isTrueMember(*line, kCommandStartingKey)) record.commandStarting = true;
        if (const Json* acknowledgement = objectMemberIfPresent(*line, kAcknowledgementKey)) {
            record.acknowledgement = *acknowledgement;
        }
        const std::optional<std::int64_t> failed = integerField(*line, kFirstFailureKey);
        if (failed && *failed >= 0 && *failed <= wallNow &&
            (!record.firstFailureEpochMillis || *failed < *record.firstFailureEpochMillis)) {
            record.firstFailureEpochMillis = failed;
        }
    }
    return record;
}

// The record at the path, or none when it cannot be read: whatever fails in its reading fails this
// record alone. `why` says what is there when it is no regular file (a pipe there is not waited on).
std::optional<DeliveryJobRecord> readRecord(const std::string& path, std::int64_t wallNow, files::FileNotOpened& why) {
    try {
        const std::optional<Bytes> bytes = keychain::readSmallRegularFile(path, kDeliveryJobRecordMaximumBytes, &why);
        if (!bytes) return std::nullopt;
        return parsedRecord(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), wallNow);
    } catch (...) {
        return std::nullopt;
    }
}

// Removes what is in a record's place. A directory there (no record a poller wrote, but one
// named like one) cannot be unlinked; it is moved into the set-aside directory beside its
// set-aside copy, under the copy's name and kSetAsideDirectorySuffix, so it is dealt with once.
bool removeRecordEntry(const std::string& path, const std::string& aside, const std::string& name) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR) return false;
    return ::rename(path.c_str(), paths::joinPath(aside, setAsideDirectoryName(name)).c_str()) == 0;
}

// Why a record could not be written: the system's error where it gave one.
CorvaneError notRecorded(int error) {
    if (error == 0) return browserActuatorError(CorvaneBrowserActuatorError::deliveryJobNotRecorded);
    return CorvaneError(kPOSIXErrorDomain, error, std::strerror(error));
}

void logFile(std::string_view event, const std::string& name) {
    corvaneDiagnostic(CorvaneFailureStage::browserActionNotDelivered, std::string(event) + " file=" + name);
}

// What the directory's entry is, without opening it (S_IFMT bits): the listing's own type where the
// file system gives one, else the entry itself, its link not followed. 0 when it is gone.
unsigned entryType(DIR* entries, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return DTTOIF(entry.d_type);
    struct stat info {};
    if (::fstatat(::dirfd(entries), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return info.st_mode & S_IFMT;
}

void removeTemporaryFilesIn(const std::string& directory) {
    const int opened = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return;
    keychain::removeLeftoverTemporaryFiles(opened);
    ::close(opened);
}

}  // namespace

std::string setAsideDirectoryName(const std::string& name) {
    // The longest name of a directory entry (NAME_MAX on every file system the service runs on).
    constexpr std::size_t kLongestEntryName = 255;
    // Enough of the digest that two names sharing their start are never taken for each other.
    constexpr std::size_t kDigestHexDigits = 32;
    std::string named = name + std::string(kSetAsideDirectorySuffix);
    if (named.size() <= kLongestEntryName) return named;
    const crypto::Sha256Digest digest = crypto::sha256(name);
    const std::string hex = hexEncode(digest.data(), digest.size()).substr(0, kDigestHexDigits);
    const std::size_t kept = kLongestEntryName - kSetAsideDirectorySuffix.size() - hex.size() - 1;
    return name.substr(0, kept) + "-" + hex + std::string(kSetAsideDirectorySuffix);
}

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

void RequesterDeliveryJobRecords::removeLeftoverTemporaryFiles() {
    // A temporary file is a record or set-aside copy a crash cut off before its rename: nothing
    // refers to it, and each may hold up to a record's whole size.
    removeTemporaryFilesIn(requesterDeliveryJobRecordsDirectory());
    removeTemporaryFilesIn(requesterSetAsideDeliveryJobRecordsDirectory());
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
    DeliveryJobRecord taken = record;
    taken.notesCommandStart = true;
    // Not synced: the process's crash keeps it, and a crash of the machine that loses it lost a job
    // whose command had not started (the start's note syncs it). A record of this job an earlier
    // run left is replaced.
    if (!keychain::replaceFileUnsynced(recordPath(directory, record.jobID), lineOf(firstLine(taken)))) {
        const int error = errno;
        std::lock_guard<std::mutex> guard(lock_);
        taken_.erase(record.jobID);
        throw notRecorded(error);
    }
}

void RequesterDeliveryJobRecords::noteCommandStarting(const std::string& jobID) {
    const std::string directory = requesterDeliveryJobRecordsDirectory();
    // The note and the record's name reach the disk before the command can run.
    if (!keychain::appendToFile(recordPath(directory, jobID), addedLineOf(Json{{kCommandStartingKey, true}}), true) ||
        !keychain::syncDirectory(directory)) {
        throw notRecorded(errno);
    }
    std::lock_guard<std::mutex> guard(lock_);
    durable_.insert(jobID);
}

void RequesterDeliveryJobRecords::keepAcknowledgement(const std::string& jobID, const Json& acknowledgement) {
    const std::string directory = requesterDeliveryJobRecordsDirectory();
    bool nameSynced = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!taken_.contains(jobID)) return;
        kept_[jobID] = acknowledgement;
        nameSynced = durable_.contains(jobID);
    }
    int error = 0;
    try {
        // Added whole or not at all as far as a reader is concerned: a crash in the middle leaves the
        // record as it was before.
        if (!keychain::appendToFile(recordPath(directory, jobID),
                                    addedLineOf(Json{{kAcknowledgementKey, acknowledgement}}), true)) {
            error = errno == 0 ? EIO : errno;
        } else if (!nameSynced) {
            keychain::syncDirectory(directory);
        }
    } catch (...) {
        error = ENOMEM;
    }
    if (error != 0) {
        // The outcome is kept for this run alone: a crash before the core has it leaves the record
        // as it was, and a later start reports what the record says. Said, since only the operator
        // can free what the records' file system lacks.
        corvaneDiagnostic(CorvaneFailureStage::browserActionNotDelivered,
                          "delivery_job_outcome_kept_in_memory job=" + jobID + " error=" +
                              std::string(kPOSIXErrorDomain) + "#" + std::to_string(error) + " (" +
                              std::strerror(error) + ")");
    }
}

bool RequesterDeliveryJobRecords::remove(const std::string& jobID) {
    // The removal is not synced: a record that a crash of the machine brings back names a job the
    // core has settled, and the next start's acknowledgement of it is answered as settled and
    // removes it again. The next record synced syncs the directory, this removal with it.
    if (::unlink(recordPath(requesterDeliveryJobRecordsDirectory(), jobID).c_str()) != 0 && errno != ENOENT) {
        // Still there (EISDIR, EACCES, EROFS, …): forgotten now, the next listing would find it due
        // at once and send it again. The caller sets it aside.
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    forgetLocked(jobID);
    return true;
}

void RequesterDeliveryJobRecords::forgetLocked(const std::string& jobID) {
    taken_.erase(jobID);
    claimed_.erase(jobID);
    retries_.erase(jobID);
    kept_.erase(jobID);
    durable_.erase(jobID);
}

std::vector<DeliveryJobRecord> RequesterDeliveryJobRecords::pendingLocked() {
    std::vector<DeliveryJobRecord> pending;
    const std::int64_t wallNow = currentClock().wallMilliseconds();
    const std::string directory = requesterDeliveryJobRecordsDirectory();
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return pending;
    if (paths::examineDirectory(directory) == paths::DirectoryTrust::trusted) {
        const std::string aside = requesterSetAsideDeliveryJobRecordsDirectory();
        // Each entry named like a record, with what it is.
        std::vector<std::pair<std::string, unsigned>> names;
        if (DIR* entries = ::opendir(directory.c_str())) {
            while (const dirent* entry = ::readdir(entries)) {
                const std::string name = entry->d_name;
                if (name.ends_with(kRecordSuffix) && !name.starts_with(".")) names.emplace_back(name, entryType(entries, *entry));
            }
            ::closedir(entries);
        }
        bool removedAny = false;
        for (const auto& [name, type] : names) {
            const std::string jobID = name.substr(0, name.size() - kRecordSuffix.size());
            if (taken_.contains(jobID) || givenUp_.contains(jobID)) continue;
            const std::string path = paths::joinPath(directory, name);
            // Set aside already, the move cut off before the record went: it is never sent again.
            struct stat asideCopy {};
            if (::lstat(paths::joinPath(aside, name).c_str(), &asideCopy) == 0) {
                if (removeRecordEntry(path, aside, name)) {
                    removedAny = true;
                } else {
                    givenUp_.insert(jobID);
                }
                continue;
            }
            if (type == 0) continue;  // gone since the listing
            // No regular file (a directory, a pipe, a device, a link) is opened at all: none is a
            // record a poller wrote.
            files::FileNotOpened why{0, static_cast<mode_t>(type)};
            std::optional<DeliveryJobRecord> record;
            if (type == S_IFREG) record = readRecord(path, wallNow, why);
            // A record names its own file; one that does not, or cannot be read at all, is known by
            // its file name alone, and named in a line once (with what is there, when that is no
            // file at all).
            if (!record || record->jobID != jobID) {
                const bool noFile = why.error == 0 && why.type != 0 && why.type != S_IFREG;
                if (!named_.contains(name)) {
                    named_.insert(name);
                    logFile("delivery_job_record_unreadable", noFile ? name + " type=" + std::string(why.word()) : name);
                }
                record = DeliveryJobRecord{jobID, std::string(), std::string(), std::string(), std::nullopt};
                record->unreadable = true;
                if (noFile) record->placeType = why.type;
            }
            pending.push_back(std::move(*record));
        }
        if (removedAny) keychain::syncDirectory(directory);
    }
    return pending;
}

std::optional<std::int64_t> RequesterDeliveryJobRecords::nextAttemptLocked(const std::string& jobID) const {
    if (claimed_.contains(jobID)) return std::nullopt;
    const auto retry = retries_.find(jobID);
    return retry == retries_.end() ? 0 : retry->second.nextAttemptMillis;
}

std::vector<DeliveryJobRecord> RequesterDeliveryJobRecords::claimDue() {
    const std::int64_t now = steadyMillis();
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<DeliveryJobRecord> claimed;
    for (const DeliveryJobRecord& record : pendingLocked()) {
        const std::optional<std::int64_t> due = nextAttemptLocked(record.jobID);
        if (!due || now < *due) continue;
        claimed_.insert(record.jobID);
        claimed.push_back(record);
        // What this run kept wins over a record it could not add to.
        const auto kept = kept_.find(record.jobID);
        if (kept != kept_.end()) claimed.back().acknowledgement = kept->second;
    }
    return claimed;
}

std::optional<std::int64_t> RequesterDeliveryJobRecords::millisecondsUntilNextDue() {
    const std::int64_t now = steadyMillis();
    std::lock_guard<std::mutex> guard(lock_);
    std::optional<std::int64_t> next;
    for (const DeliveryJobRecord& record : pendingLocked()) {
        const std::optional<std::int64_t> due = nextAttemptLocked(record.jobID);
        if (!due) continue;
        const std::int64_t until = std::max<std::int64_t>(0, *due - now);
        next = next ? std::min(*next, until) : until;
    }
    return next;
}

void RequesterDeliveryJobRecords::pauseLocked(Retry& retry, std::int64_t firstRetryMillis, std::int64_t now) {
    retry.pauseMillis = retry.pauseMillis <= 0
                            ? firstRetryMillis
                            : std::min(retry.pauseMillis * 2, kDeliveryJobAcknowledgementLongestPauseMillis);
    retry.nextAttemptMillis = now + retry.pauseMillis;
}

bool RequesterDeliveryJobRecords::retryLater(const DeliveryJobRecord& record) {
    const RetryLimits limits = retryLimits();
    const std::int64_t now = steadyMillis();
    const std::int64_t wallNow = currentClock().wallMilliseconds();
    const std::string& jobID = record.jobID;
    // The first failure as the record keeps it, from an earlier run: its reading kept only a time
    // the window can have started at, between the wall clock's epoch and the reading. One the
    // clock was set back past since that reading counts as now.
    std::optional<std::int64_t> recorded = record.firstFailureEpochMillis;
    if (recorded && (*recorded < 0 || *recorded > wallNow)) recorded = wallNow;
    bool newFailure = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        claimed_.erase(jobID);
        taken_.erase(jobID);
        Retry& retry = retries_[jobID];
        newFailure = !retry.failingSinceMillis && !recorded;
        // From the first failure of this run on, the window runs on the steady clock, which no one
        // sets back; the wall clock only carries a failure over from an earlier run. The difference
        // of two times within [0, now] cannot overflow.
        if (!retry.failingSinceMillis) retry.failingSinceMillis = now - (wallNow - recorded.value_or(wallNow));
        if (now - *retry.failingSinceMillis >= limits.windowMillis) return false;
        pauseLocked(retry, limits.firstRetryMillis, now);
    }
    if (newFailure && !record.unreadable) {
        // Not synced: a crash of the machine that loses it starts the window again.
        keychain::appendToFile(recordPath(requesterDeliveryJobRecordsDirectory(), jobID),
                               addedLineOf(Json{{kFirstFailureKey, wallNow}}), false);
    }
    return true;
}

void RequesterDeliveryJobRecords::release(const std::string& jobID) {
    const std::int64_t firstRetryMillis = retryLimits().firstRetryMillis;
    const std::int64_t now = steadyMillis();
    std::lock_guard<std::mutex> guard(lock_);
    claimed_.erase(jobID);
    pauseLocked(retries_[jobID], firstRetryMillis, now);
}

bool RequesterDeliveryJobRecords::setAside(const DeliveryJobRecord& record, std::string_view reason,
                                           std::string_view answer) {
    const std::string directory = requesterDeliveryJobRecordsDirectory();
    const std::string path = recordPath(directory, record.jobID);
    bool moved = false;
    try {
        const std::string aside = requesterSetAsideDeliveryJobRecordsDirectory();
        paths::ensureDirectory(aside, 0700);
        Json kept = wholeRecord(record);
        kept["set_aside"] = Json{{"reason", reason},
                                 {"last_answer", answer},
                                 {"at", utcTimestampText(currentClock().wallMilliseconds())}};
        // The copy with why is synced before the record goes, and the record's removal is synced
        // too; a crash between the two leaves both, and the record beside its copy is removed unsent.
        moved = keychain::replaceFileDurably(recordPath(aside, record.jobID), lineOf(kept)) &&
                removeRecordEntry(path, aside, record.jobID + std::string(kRecordSuffix)) &&
                keychain::syncDirectory(directory);
    } catch (...) {
        moved = false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    forgetLocked(record.jobID);
    if (!moved) givenUp_.insert(record.jobID);
    return moved;
}

std::set<std::string> RequesterDeliveryJobRecords::recordedJobIDs() {
    std::lock_guard<std::mutex> guard(lock_);
    std::set<std::string> ids;
    for (const DeliveryJobRecord& record : pendingLocked()) ids.insert(record.jobID);
    return ids;
}

}  // namespace corvane
