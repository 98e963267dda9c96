#include "platform/files/sealed_copy.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/bounded_cache.hpp"
#include "platform/corvane_error.hpp"
#include "platform/executable_memory_file.hpp"
#include "platform/files/file_digest_cache.hpp"

namespace corvane::files {

namespace {

constexpr const char* kErrorDomain = "NSPOSIXErrorDomain";
// One read and write of the copy.
constexpr std::size_t kCopyChunkBytes = 1 << 16;
constexpr unsigned kSealed = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
// Executable by its owner alone, readable by no one through a path.
constexpr mode_t kExecuteOnlyMode = S_IXUSR;

[[noreturn]] void throwErrno(int error) { throw CorvaneError(kErrorDomain, error, std::strerror(error)); }


void writeAll(int fd, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        ssize_t count = ::write(fd, bytes, size);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throwErrno(count < 0 ? errno : EIO);
        bytes += count;
        size -= static_cast<std::size_t>(count);
    }
}

BoundedCache<FileVersion, std::shared_ptr<const SealedCopy>>& copies() {
    // Never destroyed: pool threads may still run a job while the process exits.
    static auto* kept = new BoundedCache<FileVersion, std::shared_ptr<const SealedCopy>>(kSealedCopyEntries);
    return *kept;
}

}  // namespace

std::shared_ptr<const SealedCopy> sealedCopyOf(int fd, const std::string& name, std::uint64_t maximumBytes,
                                               SealedCopyAccess access) {
    auto copy = std::make_shared<SealedCopy>();
    copy->fd = newExecutableMemoryFile(name.c_str());
    crypto::Sha256Hasher hasher;
    std::uint8_t buffer[kCopyChunkBytes];
    off_t offset = 0;
    for (;;) {
        ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throwErrno(errno);
        if (count == 0) break;
        if (copy->size + static_cast<std::uint64_t>(count) > maximumBytes) throwErrno(EFBIG);
        // Hashed from the buffer that is written: the copy holds exactly the hashed bytes.
        hasher.update(buffer, static_cast<std::size_t>(count));
        writeAll(copy->fd.get(), buffer, static_cast<std::size_t>(count));
        copy->size += static_cast<std::uint64_t>(count);
        offset += count;
    }
    if (access == SealedCopyAccess::executeOnly && ::fchmod(copy->fd.get(), kExecuteOnlyMode) != 0) throwErrno(errno);
    if (::fcntl(copy->fd.get(), F_ADD_SEALS, kSealed) != 0) throwErrno(errno);
    copy->digest = hasher.finish();
    return copy;
}

std::shared_ptr<const SealedCopy> rememberedSealedCopy(int fd, const std::string& name, std::uint64_t maximumBytes,
                                                       SealedCopyAccess access) {
    const std::int64_t started = fileDigestReadingStart();
    const std::optional<FileVersion> before = FileVersion::ofDescriptor(fd);
    if (before) {
        if (auto known = copies().find(*before)) return *std::move(known);
    }
    std::shared_ptr<const SealedCopy> copy = sealedCopyOf(fd, name, maximumBytes, access);
    const std::optional<FileVersion> after = FileVersion::ofDescriptor(fd);
    if (before && after && fileVersionMayBeRemembered(*before, *after, started)) copies().insert(*before, copy);
    return copy;
}

}  // namespace corvane::files
