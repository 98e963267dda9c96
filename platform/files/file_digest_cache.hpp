#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/crypto/digest.hpp"

// A file's SHA-256 remembered for as long as the file cannot have changed. The memory is keyed by
// the file's version: device, inode, size, modification and change time in nanoseconds, owner and
// mode, read with fstat on the very descriptor that is hashed, before and after hashing. Rewriting a
// file in place keeps device and inode but sets its change time, which no unprivileged process can
// set back; a replacement by rename is another inode; chmod, chown, truncation and utimes change the
// change time too.
//
// One change leaves the version as it was: a write through a shared writable mapping whose page is
// already dirty (the kernel stamps the times only at a page's first write after it was cleaned).
// So a version stands for bytes only where no such mapping can exist, and a reading fills a memory
// kept per version only then (VersionReading):
//   - the file is one no one but root can write: owned by root, not writable by its group or
//     others (an ACL granting write to anyone shows as the group's write bit);
//   - the reading began while the file was a running process's executable: from exec to exit the
//     kernel refuses writers (a writable mapping, as an open for writing, fails with ETXTBSY, and
//     an exec fails while one exists), and a mapping made after the exit stamps a new change time
//     at its first write, later than the reading's start.
// A reading of a file at its path while nothing runs it may answer from such a memory (what was
// kept is still what the file holds) but never fills it.
//
// The kernel stamps file times from a clock that advances in ticks of a few milliseconds, and
// stamps a write before its data lands. A version whose times are not older than the hashing by
// kFileDigestSettleNanoseconds is therefore hashed but not remembered: a second change within the
// same tick would otherwise leave its key as it was. Every check that reads a file still opens and
// examines it; only the hashing is skipped.
//
// Thread contract: free functions over one process-wide bounded cache with its own lock (held for
// the lookup and the insertion only, never while hashing); callable from any thread.
namespace corvane::files {

// Enough for the executables, bundles and runtime files one actuator examines (a few dozen, a
// browser bundle a few thousand) at about a hundred bytes each; what another process can make the
// service hash beyond this only pushes older entries out.
inline constexpr std::size_t kFileDigestCacheEntries = 4096;
// Longer than any single write takes from its time stamp to its last byte, and many kernel ticks.
inline constexpr std::int64_t kFileDigestSettleNanoseconds = 1'000'000'000;

struct FileVersion {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedNanoseconds = 0;
    std::uint32_t owner = 0;
    std::uint32_t mode = 0;

    // Owned by root and writable by neither its group nor others: no process but root's can change
    // it, through a mapping or otherwise.
    bool onlyRootWrites() const;

    // None when a time does not fit nanoseconds in 64 bits: such a file is hashed every time. The
    // caller has found the file's file system to keep versions (fileSystemKeepsVersions).
    static std::optional<FileVersion> of(const struct stat& status);
    // The version of the file open at `fd` (fstat); none when it cannot be examined, does not fit,
    // or lies on a file system whose change time the kernel does not own
    // (file_system_versions.hpp): such a file is read and hashed every time.
    static std::optional<FileVersion> ofDescriptor(int fd);
    auto operator<=>(const FileVersion&) const = default;
};

std::int64_t fileDigestReadingStart();

// What a reading of a file stands on, for the memories kept per file version.
struct VersionReading {
    // fileDigestReadingStart() taken before the reading began (before `runningExecutable` was found).
    std::int64_t started = 0;
    // The file was found to be a running process's executable after `started` and before its first
    // byte was read: /proc/<pid>/exe opened, a process pinned with that executable found still the
    // same after the file was opened, or the file is this process's own executable.
    bool runningExecutable = false;

    // A reading of a file at its path, nothing known of what runs it.
    static VersionReading atPath() { return VersionReading{fileDigestReadingStart(), false}; }
    // A reading of the file opened at a path (`opened`, its fstat), begun now: one of a running
    // executable when that file is this process's own executable, which it runs until it exits.
    static VersionReading ofOpened(const struct stat& opened);
};

// The digest of the first `length` bytes of the regular file open at `fd`: remembered for this
// version of the file, else `hash()` (which reads through the same descriptor), remembered when
// readingMayFillVersionMemory holds. None when `hash` gives none.
std::optional<crypto::Sha256Digest> rememberedFileDigest(
    int fd, std::uint64_t length, const std::function<std::optional<crypto::Sha256Digest>()>& hash,
    const VersionReading& reading);

// The two halves for a reader with checks of its own between them.
std::optional<crypto::Sha256Digest> knownFileDigest(const FileVersion& version, std::uint64_t length);
// Whether `before` and `after` are the same version, settled at `readingStarted`: a change within
// the same tick of the kernel's file clock would leave the times as they were.
bool fileVersionMayBeRemembered(const FileVersion& before, const FileVersion& after, std::int64_t readingStarted);
// The rule for every memory kept per file version that an admission or a release reads: the same
// settled version on both sides, and a reading that no writable mapping can have raced (the file
// only root writes, or it ran when the reading began).
bool readingMayFillVersionMemory(const FileVersion& before, const FileVersion& after, const VersionReading& reading);
void rememberFileDigest(const FileVersion& before, const FileVersion& after, const VersionReading& reading,
                        std::uint64_t length, const crypto::Sha256Digest& digest);

#ifdef CORVANE_TESTING
// Test builds: how many digests were hashed and how many answered from memory so far,
// and a settle interval of the test's choosing (none: the constant) so that a test need not wait
// a second for its files to be remembered.
struct FileDigestCacheCounts {
    std::uint64_t hashed = 0;
    std::uint64_t answeredFromMemory = 0;
};
FileDigestCacheCounts fileDigestCacheCounts();
void setFileDigestSettleNanosecondsForTesting(std::optional<std::int64_t> nanoseconds);
// The files of `owner` counted as files no one but root writes (none: root's alone), so that a test
// without root can show a memory kept for such files giving way to each change.
void setOwnerCountedAsRootForTesting(std::optional<std::uint32_t> owner);
#endif

}  // namespace corvane::files
