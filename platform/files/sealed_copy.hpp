#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/crypto/digest.hpp"
#include "platform/unique_fd.hpp"

// A file's bytes as they were read once: copied into a memory file that is then sealed (no write,
// no resizing, no further seals), and hashed while copying. What is run or read from the copy is
// exactly what was hashed, whatever happens to the file afterwards, a write through a shared
// writable mapping included (it changes a file's bytes and can leave its version as it was).
//
// Thread contract: free functions over one process-wide bounded memory with its own lock (held for
// the lookup, the insertion and a release only, never while copying); callable from any thread. A
// kept copy no job holds is let go on a global pool thread, timed on the injected clock. A copy is
// shared, read-only, by everyone who holds it.
namespace corvane::files {

struct SealedCopy {
    UniqueFd fd;  // the sealed memory file, close-on-exec; executable where the kernel allows it
    crypto::Sha256Digest digest{};
    std::uint64_t size = 0;
};

// At most one copy is kept for each file (by the name it is copied under): the copy of the version
// last seen. A copy is as large as its file (the Node runtime is about 100 MB, held as shared
// memory that no figure of the process's own memory shows, on a host that may have no swap), so a
// new version replaces the kept copy at once (jobs still holding the old one keep it until they
// end), and a kept copy no job has held for kSealedCopyIdleRelease is let go. The files are the
// Node runtime and the browser executor; a further name is copied but not kept.
inline constexpr std::size_t kSealedCopyFiles = 2;
// Jobs come in bursts (an agent's fills and runs seconds apart); a minute without one is the end
// of such a burst, and a new copy then costs its making again (the Node runtime's about 130 ms of
// processor time, against about 80 ms for hashing it afresh: bench/sealed_copy_bench.cpp).
inline constexpr std::chrono::milliseconds kSealedCopyIdleRelease{60000};

// Who may use a copy through its path in /proc. A program run from a file its user may not read
// is not dumpable from its exec on: no other process of the user can open its /proc/PID/mem or
// attach to it. So a program that will hold a secret runs from an execute-only copy (the copy's
// own holder reads it through the descriptor it has, which its mode does not affect).
enum class SealedCopyAccess {
    readable,     // read by the program it is handed to (a script at a descriptor)
    executeOnly,  // only executed
};

// The regular file open at `fd`, copied whole from offset 0 into a new sealed memory file named
// `name` (shown in /proc only), hashed as it is copied. Throws "NSPOSIXErrorDomain" with the errno
// when it cannot be read, copied or sealed, or EFBIG when it holds more than `maximumBytes`.
std::shared_ptr<const SealedCopy> sealedCopyOf(int fd, const std::string& name, std::uint64_t maximumBytes,
                                               SealedCopyAccess access = SealedCopyAccess::readable);

// The same, remembered by the file's version (file_digest_cache.hpp) on a file system that keeps
// versions, when the version was the same before and after copying and had settled; a file of the
// version kept is not read again. The returned pointer holds the copy for its job (see above).
std::shared_ptr<const SealedCopy> rememberedSealedCopy(int fd, const std::string& name, std::uint64_t maximumBytes,
                                                       SealedCopyAccess access = SealedCopyAccess::readable);

}  // namespace corvane::files
