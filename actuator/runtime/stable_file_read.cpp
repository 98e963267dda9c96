#include "actuator/runtime/stable_file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <limits>
#include <set>

#include "actuator/runtime/admission_error.hpp"
#include "actuator/runtime/canonical_path.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/files/file_digest_cache.hpp"
#include "platform/files/file_system_versions.hpp"
#include "platform/unique_fd.hpp"

namespace corvane {
namespace {

bool acceptable(const struct stat& info, const std::set<std::uint32_t>& owners, std::int64_t cutoff,
                std::int64_t maximumBytes, std::uint16_t rejectedWritableBits) {
    std::optional<std::int64_t> time = requesterPathMetadataEpochNanoseconds(info);
    return S_ISREG(info.st_mode) && owners.contains(info.st_uid) && (info.st_mode & rejectedWritableBits) == 0 &&
           info.st_size >= 0 && info.st_size <= maximumBytes && time && *time <= cutoff;
}

// Opens the file, checks it, hands every chunk read to `consume` and proves afterwards that the
// file did not change while it was read. Gives the snapshot taken at open. `alreadyKnown` is
// shown the file as opened once it passed its checks, before any byte is read; when it says that
// what the bytes would give is known for that file, they are not read. Every check before and
// after still runs.
RequesterPathSnapshot readStableRegularFileChunks(const std::string& path, const std::string& relativePath,
                                                  const std::set<std::uint32_t>& owners, std::int64_t beforeEpochNanoseconds,
                                                  std::int64_t maximumBytes, std::uint16_t rejectedWritableBits,
                                                  const RequesterExtensionVerificationHooks& hooks,
                                                  const std::function<void(const std::uint8_t*, std::size_t)>& consume,
                                                  const std::function<bool(int, const struct stat&)>& alreadyKnown = {}) {
    std::string canonical = requesterCanonicalAbsolutePath(path);

    // O_NONBLOCK and O_NOCTTY: a FIFO or terminal planted at the path must not hang the actuator in
    // open(2) or become its controlling terminal; it is refused below as not a regular file. For a
    // regular file O_NONBLOCK changes nothing.
    UniqueFd file(open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) throw requesterBrowserAdmissionError("file_open_failed", canonical);

    struct stat info {};
    if (fstat(file.get(), &info) != 0 ||
        !acceptable(info, owners, beforeEpochNanoseconds, maximumBytes, rejectedWritableBits)) {
        struct stat again {};
        if (fstat(file.get(), &again) == 0) {
            std::optional<std::int64_t> time = requesterPathMetadataEpochNanoseconds(again);
            if (time && *time > beforeEpochNanoseconds) {
                throw requesterBrowserAdmissionError("file_newer_than_cutoff", canonical);
            }
        }
        throw requesterBrowserAdmissionError("file_metadata_rejected", canonical);
    }
    std::optional<RequesterPathSnapshot> snapshot = RequesterPathSnapshot::fromStatus(canonical, info);
    if (!snapshot) throw requesterBrowserAdmissionError("file_metadata_rejected", canonical);

    if (hooks.afterStableFileOpen) hooks.afterStableFileOpen(relativePath);

    std::int64_t total = 0;
    const bool known = alreadyKnown && alreadyKnown(file.get(), info);
    if (known) total = snapshot->size;
    // On the stack and never zero-filled: a 64 KiB block from the heap for every file read made
    // glibc sweep its small free blocks each time it was taken and given back.
    std::array<std::uint8_t, kRequesterStableReadChunkBytes> chunk;
    while (!known) {
        ssize_t count = read(file.get(), chunk.data(), chunk.size());
        if (count > 0) {
            total += count;
            if (total > maximumBytes) throw requesterBrowserAdmissionError("file_too_large", canonical);
            consume(chunk.data(), static_cast<std::size_t>(count));
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            throw requesterBrowserAdmissionError("file_read_failed", canonical);
        }
    }

    struct stat openAfter {};
    struct stat pathAfter {};
    if (total != snapshot->size || fstat(file.get(), &openAfter) != 0 || !snapshot->matches(openAfter) ||
        lstat(canonical.c_str(), &pathAfter) != 0 || !snapshot->matches(pathAfter)) {
        throw requesterBrowserAdmissionError("file_changed_during_read", canonical);
    }
    return std::move(*snapshot);
}

// The stable reading's digest. The bytes are hashed unless the file lies on a file system whose
// change time the kernel owns and the version of the file opened has a digest remembered
// (platform/files/file_digest_cache.hpp); the checks at open and after the reading run either way.
// This is a reading at a path, so its digest is remembered only for a file no one but root writes
// or for this process's own executable (which it runs until it exits): any other file of the user
// can be changed through a writable mapping made before the reading without a new version.
RequesterStableFileDigest digestStableRegularFile(const std::string& path, const std::string& relativePath,
                                                  const std::set<std::uint32_t>& owners,
                                                  std::int64_t beforeEpochNanoseconds, std::int64_t maximumBytes,
                                                  std::uint16_t rejectedWritableBits,
                                                  const RequesterExtensionVerificationHooks& hooks) {
    files::VersionReading reading = files::VersionReading::atPath();
    std::optional<files::FileVersion> opened;
    std::optional<crypto::Sha256Digest> known;
    crypto::Sha256Hasher hasher;
    RequesterPathSnapshot snapshot = readStableRegularFileChunks(
        path, relativePath, owners, beforeEpochNanoseconds, maximumBytes, rejectedWritableBits, hooks,
        [&](const std::uint8_t* bytes, std::size_t count) { hasher.update(bytes, count); },
        [&](int fd, const struct stat& info) {
            if (!files::fileSystemKeepsVersions(fd)) return false;
            reading.runningExecutable = files::VersionReading::ofOpened(info).runningExecutable;
            opened = files::FileVersion::of(info);
            if (opened) known = files::knownFileDigest(*opened, static_cast<std::uint64_t>(info.st_size));
            return known.has_value();
        });
    crypto::Sha256Digest digest{};
    if (known) {
        digest = *known;
    } else {
        digest = hasher.finish();
        if (opened) {
            files::rememberFileDigest(*opened, *opened, reading, static_cast<std::uint64_t>(snapshot.size), digest);
        }
    }
    return RequesterStableFileDigest{hexEncode(digest.data(), digest.size()), std::move(snapshot)};
}

}  // namespace

RequesterStableSignedFileDigest requesterDigestStableSignedFile(const std::string& path, const std::string& relativePath,
                                                                const std::set<std::uint32_t>& acceptedOwners,
                                                                std::int64_t beforeEpochNanoseconds,
                                                                std::int64_t maximumBytes) {
    files::VersionReading reading = files::VersionReading::atPath();
    std::optional<files::FileVersion> opened;
    std::optional<crypto::Sha256Digest> knownDigest;
    std::optional<codesign::SignatureVerdict> knownVerdict;
    std::optional<codesign::StreamedSignatureCheck> signature;
    RequesterPathSnapshot snapshot = readStableRegularFileChunks(
        path, relativePath, acceptedOwners, beforeEpochNanoseconds, maximumBytes,
        kRequesterStableReadDefaultRejectedBits, {},
        [&](const std::uint8_t* bytes, std::size_t count) { signature->update(bytes, count); },
        [&](int fd, const struct stat& info) {
            signature.emplace(fd, static_cast<std::uint64_t>(info.st_size));
            if (!files::fileSystemKeepsVersions(fd)) return false;
            reading.runningExecutable = files::VersionReading::ofOpened(info).runningExecutable;
            opened = files::FileVersion::of(info);
            if (!opened) return false;
            knownDigest = files::knownFileDigest(*opened, static_cast<std::uint64_t>(info.st_size));
            if (knownDigest) knownVerdict = codesign::rememberedSignatureVerdict(*opened);
            return knownDigest.has_value() && knownVerdict.has_value();
        });
    if (knownDigest && knownVerdict) {
        return RequesterStableSignedFileDigest{hexEncode(knownDigest->data(), knownDigest->size()), std::move(snapshot),
                                               std::move(*knownVerdict)};
    }
    codesign::StreamedSignatureCheck::Result read = signature->finish();
    if (opened) {
        // The reader proved the file as it was at open unchanged after the last byte.
        files::rememberFileDigest(*opened, *opened, reading, static_cast<std::uint64_t>(snapshot.size), read.fileSha256);
        codesign::rememberSignatureVerdict(*opened, *opened, reading, read.signature);
    }
    return RequesterStableSignedFileDigest{hexEncode(read.fileSha256.data(), read.fileSha256.size()),
                                           std::move(snapshot), std::move(read.signature)};
}

RequesterStableFile requesterReadStableRegularFile(const std::string& path, const std::string& relativePath,
                                                   std::uint32_t expectedOwner, std::int64_t beforeEpochNanoseconds,
                                                   std::int64_t maximumBytes, std::uint16_t rejectedWritableBits,
                                                   const RequesterExtensionVerificationHooks& hooks) {
    Bytes data;
    RequesterPathSnapshot snapshot = readStableRegularFileChunks(
        path, relativePath, {expectedOwner}, beforeEpochNanoseconds, maximumBytes, rejectedWritableBits, hooks,
        [&](const std::uint8_t* bytes, std::size_t count) { data.insert(data.end(), bytes, bytes + count); },
        [&](int, const struct stat& info) {
            // Room for the file as opened, which passed the size limit: one block instead of one
            // per doubling. The bytes are still all read and counted.
            data.reserve(static_cast<std::size_t>(info.st_size));
            return false;
        });
    return RequesterStableFile{std::move(data), std::move(snapshot)};
}

RequesterStableFileDigest requesterDigestStableRegularFile(const std::string& path, const std::string& relativePath,
                                                           std::uint32_t expectedOwner,
                                                           std::int64_t beforeEpochNanoseconds,
                                                           std::int64_t maximumBytes,
                                                           std::uint16_t rejectedWritableBits,
                                                           const RequesterExtensionVerificationHooks& hooks) {
    return digestStableRegularFile(path, relativePath, {expectedOwner}, beforeEpochNanoseconds, maximumBytes,
                                   rejectedWritableBits, hooks);
}

std::string requesterStableRegularFileSHA256(const std::string& path, const std::set<std::uint32_t>& acceptedOwners,
                                             std::int64_t maximumBytes) {
    return digestStableRegularFile(path, path, acceptedOwners, std::numeric_limits<std::int64_t>::max(), maximumBytes,
                                   kRequesterStableReadDefaultRejectedBits, {})
        .sha256;
}

}  // namespace corvane
