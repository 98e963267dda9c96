#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/crypto/digest.hpp"

// A file's SHA-256 remembered for as long as the file cannot have changed. The memory is keyed by
// the file's version: device, inode, size, modification and change time in nanoseconds, read with
// fstat on the very descriptor that is hashed, before and after hashing. Rewriting a file in place
// keeps device and inode but sets its change time, which no unprivileged process can set back; a
// replacement by rename is another inode; chmod, truncation and utimes change the change time too.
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

    // None when a time does not fit nanoseconds in 64 bits: such a file is hashed every time. The
    // caller has found the file's file system to keep versions (fileSystemKeepsVersions).
    static std::optional<FileVersion> of(const struct stat& status);
    // The version of the file open at `fd` (fstat); none when it cannot be examined, does not fit,
    // or lies on a file system whose change time the kernel does not own
    // (file_system_versions.hpp): such a file is read and hashed every time.
    static std::optional<FileVersion> ofDescriptor(int fd);
    auto operator<=>(const FileVersion&) const = default;
};

// The digest of the first `length` bytes of the regular file open at `fd`: remembered for this
// version of the file, else `hash()` (which reads through the same descriptor), remembered when
// the version was the same before and after and has settled. None when `hash` gives none.
std::optional<crypto::Sha256Digest> rememberedFileDigest(
    int fd, std::uint64_t length, const std::function<std::optional<crypto::Sha256Digest>()>& hash);

// The two halves for a reader with checks of its own between them. `rememberFileDigest` stores
// only when `before` and `after` are the same version and it has settled at `readingStarted`
// (fileDigestReadingStart(), taken before `before`).
std::optional<crypto::Sha256Digest> knownFileDigest(const FileVersion& version, std::uint64_t length);
std::int64_t fileDigestReadingStart();
// Whether what was read between `before` and `after` may be remembered for `before`: the same
// version on both sides, settled at `readingStarted`. The rule for every memory kept per file
// version, digests and the facts other readers parse from a file alike.
bool fileVersionMayBeRemembered(const FileVersion& before, const FileVersion& after, std::int64_t readingStarted);
void rememberFileDigest(const FileVersion& before, const FileVersion& after, std::int64_t readingStarted,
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
#endif

}  // namespace corvane::files
