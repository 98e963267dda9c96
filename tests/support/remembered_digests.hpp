#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/file_digest_cache.hpp"

namespace corvane::testing {

// File digests remembered as soon as the kernel's clock has moved past a file's last change,
// instead of a second later, for as long as this object lives: a test can then show that a
// remembered digest gives way to a change. The counts are the process's since its start.
class RememberedDigests {
public:
    RememberedDigests() { files::setFileDigestSettleNanosecondsForTesting(0); }
    ~RememberedDigests() { files::setFileDigestSettleNanosecondsForTesting(std::nullopt); }
    RememberedDigests(const RememberedDigests&) = delete;
    RememberedDigests& operator=(const RememberedDigests&) = delete;

    // Returns once the kernel's file-time clock reads later than the file's last change, so that
    // its digest can be remembered and any later change gets other times. The kernel's clock moves
    // in ticks of at most 10 ms (100 Hz); nothing else is waited for.
    static void letSettle(const std::string& path);

    static std::uint64_t hashed() { return files::fileDigestCacheCounts().hashed; }
    static std::uint64_t answeredFromMemory() { return files::fileDigestCacheCounts().answeredFromMemory; }
};

// This process's own files counted as files no one but root writes, for as long as this object
// lives: a memory kept only for such files (a measured build, an extension tree, a digest read at a
// path) can then be shown giving way to each change without root. Files of the user are otherwise
// read afresh every time.
class OwnFilesCountedAsRoots {
public:
    OwnFilesCountedAsRoots() { files::setOwnerCountedAsRootForTesting(::geteuid()); }
    ~OwnFilesCountedAsRoots() { files::setOwnerCountedAsRootForTesting(std::nullopt); }
    OwnFilesCountedAsRoots(const OwnFilesCountedAsRoots&) = delete;
    OwnFilesCountedAsRoots& operator=(const OwnFilesCountedAsRoots&) = delete;
};

// One change of a table that shows a kept fact giving way, and the verdict the next check must
// give after it ("" for a pass).
struct KeptFactChange {
    const char* name;
    std::function<void()> change;
    std::string outcome;
};

// Makes each change in turn, then writes `probe` and lets it settle: once its time has passed,
// every change before it has too. The next check must run in full (`fullRuns` counts one more)
// and give the change's verdict; the one after it the same verdict, from memory after a pass and
// in full again after a refusal, which is never kept. Call it while a RememberedDigests lives.
void expectEveryChangeHeard(const std::vector<KeptFactChange>& changes, const std::string& probe,
                            const std::function<std::string()>& check,
                            const std::function<std::uint64_t()>& fullRuns);

}  // namespace corvane::testing
