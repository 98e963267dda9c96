#pragma once

#include <string>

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

}  // namespace corvane::testing
