#pragma once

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
// the lookup and the insertion only, never while copying); callable from any thread. A copy is
// shared, read-only, by everyone who holds it.
namespace corvane::files {

struct SealedCopy {
    UniqueFd fd;  // the sealed memory file, close-on-exec; executable where the kernel allows it
    crypto::Sha256Digest digest{};
    std::uint64_t size = 0;
};

// The copies kept by file version: the Node runtime and the browser executor of the running build,
// and the pair a rebind or an update replaces them with. A copy is as large as its file (the Node
// runtime is about 100 MB), so no more are kept; another version pushes the oldest out, and copies
// still held by a running job go when it ends.
inline constexpr std::size_t kSealedCopyEntries = 4;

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
// versions, when the version was the same before and after copying and had settled; a file of a
// version already copied is not read again.
std::shared_ptr<const SealedCopy> rememberedSealedCopy(int fd, const std::string& name, std::uint64_t maximumBytes,
                                                       SealedCopyAccess access = SealedCopyAccess::readable);

}  // namespace corvane::files
