/*
 * Keeps SHA-256 digests per file version so that an unchanged file need not be hashed again.
 * rememberedFileDigest reads the version, looks it up, hashes on a miss, reads the version again
 * and passes both to rememberFileDigest, which stores the digest only if
 * readingMayFillVersionMemory agrees. The VersionReading has to be made before the first byte is
 * read, because its start time is what the file's own times are measured against.
 */
#include "platform/files/file_digest_cache.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/bounded_cache.hpp"
#include "platform/files/file_system_versions.hpp"

namespace corvane::files {
namespace {

// The length belongs to the key because a digest covers only that many leading bytes: one version
// hashed at two lengths has two entries.
struct Key {
    FileVersion version;
    std::uint64_t length = 0;
    auto operator<=>(const Key&) const = default;
};

BoundedCache<Key, crypto::Sha256Digest>& cache() {
    static BoundedCache<Key, crypto::Sha256Digest> digests(kFileDigestCacheEntries);
    return digests;
}

std::atomic<std::int64_t> settleNanoseconds{kFileDigestSettleNanoseconds};
std::atomic<std::uint64_t> hashedCount{0};
std::atomic<std::uint64_t> answeredCount{0};

// None for a time a signed 64-bit count of nanoseconds cannot hold (a file may carry any time).
std::optional<std::int64_t> nanoseconds(const struct timespec& time) {
    std::int64_t result = 0;
    // 10,000,000,000 seconds would be 10^19 nanoseconds, above the signed limit of about 9.22 *
    // 10^18, so the result is none rather than a wrapped time that could match another version.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(time.tv_sec), 1'000'000'000, &result) ||
        __builtin_add_overflow(result, static_cast<std::int64_t>(time.tv_nsec), &result)) {
        return std::nullopt;
    }
    return result;
}

}  // namespace

std::optional<FileVersion> FileVersion::ofDescriptor(int fd) {
    struct stat status {};
    if (!fileSystemKeepsVersions(fd) || ::fstat(fd, &status) != 0) return std::nullopt;
    return of(status);
}

std::optional<FileVersion> FileVersion::of(const struct stat& status) {
    const auto modified = nanoseconds(status.st_mtim);
    const auto changed = nanoseconds(status.st_ctim);
    if (!modified || !changed) return std::nullopt;
    return FileVersion{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                       static_cast<std::int64_t>(status.st_size), *modified, *changed,
                       static_cast<std::uint32_t>(status.st_uid), static_cast<std::uint32_t>(status.st_mode)};
}

#ifdef CORVANE_TESTING
namespace {
// The one owner besides root whose files a test counts as root's; 0 (root itself) adds none.
std::atomic<std::uint32_t> ownerCountedAsRoot{0};
}  // namespace
#endif

bool FileVersion::onlyRootWrites() const {
#ifdef CORVANE_TESTING
    const bool root = owner == 0 || owner == ownerCountedAsRoot.load(std::memory_order_relaxed);
#else
    const bool root = owner == 0;
#endif
    // Mode 0755 passes; 0775 carries the group's write bit and fails even for a file of root's.
    return root && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<crypto::Sha256Digest> knownFileDigest(const FileVersion& version, std::uint64_t length) {
    auto known = cache().find(Key{version, length});
    if (known) answeredCount.fetch_add(1, std::memory_order_relaxed);
    return known;
}

std::int64_t fileDigestReadingStart() {
    // The clock the kernel stamps file times from: a time stamped after this reading is later than it.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return nanoseconds(now).value_or(0);  // a present that does not fit lets nothing settle
}

bool fileVersionMayBeRemembered(const FileVersion& before, const FileVersion& after, std::int64_t readingStarted) {
    const std::int64_t latest = std::max(before.modifiedNanoseconds, before.changedNanoseconds);
    // Times after the reading started (a clock set back, a future time stamp) never settle.
    const std::int64_t settle = settleNanoseconds.load(std::memory_order_relaxed);
    // The comparison is strict: with a settle of 1 s and a latest change at 10.0 s, a reading
    // started at 11.0 s is refused (10.0 < 10.0 fails) and one started at 11.5 s is accepted.
    return before == after && latest < readingStarted - settle;
}

VersionReading VersionReading::ofOpened(const struct stat& opened) {
    // This process's executable cannot be another file while it runs: its identity is taken once.
    static const std::optional<std::pair<dev_t, ino_t>> own = []() -> std::optional<std::pair<dev_t, ino_t>> {
        struct stat status {};
        if (::stat("/proc/self/exe", &status) != 0) return std::nullopt;
        return std::make_pair(status.st_dev, status.st_ino);
    }();
    // Inode numbers are unique only within one file system, so the device must match too.
    const bool running = own && S_ISREG(opened.st_mode) && own->first == opened.st_dev && own->second == opened.st_ino;
    return VersionReading{fileDigestReadingStart(), running};
}

bool readingMayFillVersionMemory(const FileVersion& before, const FileVersion& after, const VersionReading& reading) {
    // Looking at the owner and mode of `before` is enough, since both versions are equal once the
    // first condition holds.
    return fileVersionMayBeRemembered(before, after, reading.started) &&
           (reading.runningExecutable || before.onlyRootWrites());
}

void rememberFileDigest(const FileVersion& before, const FileVersion& after, const VersionReading& reading,
                        std::uint64_t length, const crypto::Sha256Digest& digest) {
    // Counted ahead of the check, so digests that are hashed but not kept are included.
    hashedCount.fetch_add(1, std::memory_order_relaxed);
    if (!readingMayFillVersionMemory(before, after, reading)) return;
    cache().insert(Key{before, length}, digest);
}

std::optional<crypto::Sha256Digest> rememberedFileDigest(
    int fd, std::uint64_t length, const std::function<std::optional<crypto::Sha256Digest>()>& hash,
    const VersionReading& reading) {
    const std::optional<FileVersion> before = FileVersion::ofDescriptor(fd);
    // Without a version there is no key: the file is hashed and neither counter moves.
    if (!before) return hash();
    if (auto known = knownFileDigest(*before, length)) return known;
    std::optional<crypto::Sha256Digest> digest = hash();
    // Read again only after hashing, so that a change made meanwhile shows as a difference from
    // `before`.
    const std::optional<FileVersion> after = FileVersion::ofDescriptor(fd);
    if (digest && after) rememberFileDigest(*before, *after, reading, length, *digest);
    return digest;
}

#ifdef CORVANE_TESTING
FileDigestCacheCounts fileDigestCacheCounts() {
    return FileDigestCacheCounts{hashedCount.load(), answeredCount.load()};
}

void setFileDigestSettleNanosecondsForTesting(std::optional<std::int64_t> nanoseconds) {
    // None puts the constant back, undoing an earlier test's interval.
    settleNanoseconds.store(nanoseconds.value_or(kFileDigestSettleNanoseconds));
}

void setOwnerCountedAsRootForTesting(std::optional<std::uint32_t> owner) { ownerCountedAsRoot.store(owner.value_or(0)); }
#endif

}  // namespace corvane::files
