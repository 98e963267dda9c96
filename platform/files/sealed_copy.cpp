#include "platform/files/sealed_copy.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/clock/clock.hpp"
#include "platform/corvane_error.hpp"
#include "platform/dispatch/global_executor.hpp"
#include "platform/dispatch/timer.hpp"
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

// The copy kept for each file, with the jobs holding it. A copy handed out is held until every
// pointer to it is gone; the last to go starts the idle while, after which a copy nobody took up
// again is let go.
class KeptCopies {
public:
    std::shared_ptr<const SealedCopy> find(const std::string& name, const FileVersion& version) {
        const std::lock_guard lock(mutex_);
        auto slot = slots_.find(name);
        if (slot == slots_.end() || !(slot->second.version == version)) return nullptr;
        return handOut(name, slot->second);
    }

    // Keeps `copy` as the one copy of `name`, replacing any other (still held by the jobs that
    // took it, gone when they end); nothing is kept for a name beyond kSealedCopyFiles.
    std::shared_ptr<const SealedCopy> keep(const std::string& name, const FileVersion& version,
                                          std::shared_ptr<const SealedCopy> copy) {
        std::shared_ptr<const SealedCopy> replaced;  // dropped after the lock
        const std::lock_guard lock(mutex_);
        if (!slots_.contains(name) && slots_.size() >= kSealedCopyFiles) return copy;
        Slot& slot = slots_[name];
        replaced = std::move(slot.copy);
        slot = Slot{version, std::move(copy), 0, ++generations_, 0};
        return handOut(name, slot);
    }

    // A newer version of `name` was copied without being kept: the kept one is stale.
    void forget(const std::string& name) {
        std::shared_ptr<const SealedCopy> stale;  // dropped after the lock
        const std::lock_guard lock(mutex_);
        if (auto slot = slots_.find(name); slot != slots_.end()) {
            stale = std::move(slot->second.copy);
            slots_.erase(slot);
        }
    }

private:
    struct Slot {
        FileVersion version;
        std::shared_ptr<const SealedCopy> copy;
        std::size_t holders = 0;
        std::uint64_t generation = 0;
        std::int64_t idleSince = 0;  // steady nanoseconds, once holders fell to 0
    };

    // A pointer to the slot's copy that counts as a holder while it lives. Called with the lock held.
    std::shared_ptr<const SealedCopy> handOut(const std::string& name, Slot& slot) {
        ++slot.holders;
        std::shared_ptr<const SealedCopy> copy = slot.copy;
        const SealedCopy* raw = copy.get();
        return std::shared_ptr<const SealedCopy>(
            raw, [this, name, generation = slot.generation, copy = std::move(copy)](const SealedCopy*) mutable {
                released(name, generation);
                copy.reset();
            });
    }

    void released(const std::string& name, std::uint64_t generation) {
        {
            const std::lock_guard lock(mutex_);
            auto slot = slots_.find(name);
            if (slot == slots_.end() || slot->second.generation != generation || --slot->second.holders > 0) return;
            slot->second.idleSince = currentClock().steadyNanoseconds();
        }
        dispatch::postAfter(sweepExecutor(), kSealedCopyIdleRelease.count(),
                            [this, name, generation] { letGoIfIdle(name, generation); });
    }

    void letGoIfIdle(const std::string& name, std::uint64_t generation) {
        std::shared_ptr<const SealedCopy> idle;
        const std::lock_guard lock(mutex_);
        auto slot = slots_.find(name);
        if (slot == slots_.end() || slot->second.generation != generation || slot->second.holders > 0) return;
        const std::int64_t idleFor = currentClock().steadyNanoseconds() - slot->second.idleSince;
        // Held and let go again since this was scheduled: the later release's own sweep decides.
        if (idleFor < std::chrono::duration_cast<std::chrono::nanoseconds>(kSealedCopyIdleRelease).count()) return;
        // Dropped after the lock: the memory file's pages are freed as its last descriptor closes.
        idle = std::move(slot->second.copy);
        slots_.erase(slot);
    }

    // The sweep only drops pointers: it runs on a pool thread, never on the timer's own.
    static std::shared_ptr<dispatch::Executor> sweepExecutor() {
        return std::shared_ptr<dispatch::Executor>(&dispatch::globalExecutor(dispatch::QualityOfService::utility),
                                                   [](dispatch::Executor*) {});
    }

    std::mutex mutex_;
    std::map<std::string, Slot> slots_;
    std::uint64_t generations_ = 0;
};

KeptCopies& kept() {
    // Never destroyed: pool threads may still run a job, or a sweep, while the process exits.
    static auto* copies = new KeptCopies();
    return *copies;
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
        if (auto known = kept().find(name, *before)) return known;
    }
    std::shared_ptr<const SealedCopy> copy = sealedCopyOf(fd, name, maximumBytes, access);
    const std::optional<FileVersion> after = FileVersion::ofDescriptor(fd);
    if (before && after && fileVersionMayBeRemembered(*before, *after, started)) {
        return kept().keep(name, *before, std::move(copy));
    }
    kept().forget(name);
    return copy;
}

}  // namespace corvane::files
