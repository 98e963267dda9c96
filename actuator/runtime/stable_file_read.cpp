#include "actuator/runtime/stable_file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <set>

#include "actuator/runtime/admission_error.hpp"
#include "actuator/runtime/canonical_path.hpp"
#include "platform/crypto/digest.hpp"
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
// file did not change while it was read. Gives the snapshot taken at open.
RequesterPathSnapshot readStableRegularFileChunks(const std::string& path, const std::string& relativePath,
                                                  const std::set<std::uint32_t>& owners, std::int64_t beforeEpochNanoseconds,
                                                  std::int64_t maximumBytes, std::uint16_t rejectedWritableBits,
                                                  const RequesterExtensionVerificationHooks& hooks,
                                                  const std::function<void(const std::uint8_t*, std::size_t)>& consume) {
    std::string canonical = requesterCanonicalAbsolutePath(path);

    // O_NONBLOCK and O_NOCTTY: a FIFO or terminal planted at the path must not hang the actuator in
    // open(2) or become its controlling terminal; it is refused below as not a regular file. For a
    // regular file O_NONBLOCK changes nothing.
    UniqueFd file(open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) throw requesterBrowserAdmissionError("file_open_failed");

    struct stat info {};
    if (fstat(file.get(), &info) != 0 ||
        !acceptable(info, owners, beforeEpochNanoseconds, maximumBytes, rejectedWritableBits)) {
        struct stat again {};
        if (fstat(file.get(), &again) == 0) {
            std::optional<std::int64_t> time = requesterPathMetadataEpochNanoseconds(again);
            if (time && *time > beforeEpochNanoseconds) throw requesterBrowserAdmissionError("file_newer_than_cutoff");
        }
        throw requesterBrowserAdmissionError("file_metadata_rejected");
    }
    std::optional<RequesterPathSnapshot> snapshot = RequesterPathSnapshot::fromStatus(canonical, info);
    if (!snapshot) throw requesterBrowserAdmissionError("file_metadata_rejected");

    if (hooks.afterStableFileOpen) hooks.afterStableFileOpen(relativePath);

    std::int64_t total = 0;
    Bytes chunk(kRequesterStableReadChunkBytes);
    while (true) {
        ssize_t count = read(file.get(), chunk.data(), chunk.size());
        if (count > 0) {
            total += count;
            if (total > maximumBytes) throw requesterBrowserAdmissionError("file_too_large");
            consume(chunk.data(), static_cast<std::size_t>(count));
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            throw requesterBrowserAdmissionError("file_read_failed");
        }
    }

    struct stat openAfter {};
    struct stat pathAfter {};
    if (total != snapshot->size || fstat(file.get(), &openAfter) != 0 || !snapshot->matches(openAfter) ||
        lstat(canonical.c_str(), &pathAfter) != 0 || !snapshot->matches(pathAfter)) {
        throw requesterBrowserAdmissionError("file_changed_during_read");
    }
    return std::move(*snapshot);
}

}  // namespace

RequesterStableFile requesterReadStableRegularFile(const std::string& path, const std::string& relativePath,
                                                   std::uint32_t expectedOwner, std::int64_t beforeEpochNanoseconds,
                                                   std::int64_t maximumBytes, std::uint16_t rejectedWritableBits,
                                                   const RequesterExtensionVerificationHooks& hooks) {
    Bytes data;
    RequesterPathSnapshot snapshot = readStableRegularFileChunks(
        path, relativePath, {expectedOwner}, beforeEpochNanoseconds, maximumBytes, rejectedWritableBits, hooks,
        [&](const std::uint8_t* bytes, std::size_t count) { data.insert(data.end(), bytes, bytes + count); });
    return RequesterStableFile{std::move(data), std::move(snapshot)};
}

RequesterStableFileDigest requesterDigestStableRegularFile(const std::string& path, const std::string& relativePath,
                                                           std::uint32_t expectedOwner,
                                                           std::int64_t beforeEpochNanoseconds,
                                                           std::int64_t maximumBytes,
                                                           std::uint16_t rejectedWritableBits,
                                                           const RequesterExtensionVerificationHooks& hooks) {
    crypto::Sha256Hasher hasher;
    RequesterPathSnapshot snapshot = readStableRegularFileChunks(
        path, relativePath, {expectedOwner}, beforeEpochNanoseconds, maximumBytes, rejectedWritableBits, hooks,
        [&](const std::uint8_t* bytes, std::size_t count) { hasher.update(bytes, count); });
    crypto::Sha256Digest digest = hasher.finish();
    return RequesterStableFileDigest{hexEncode(digest.data(), digest.size()), std::move(snapshot)};
}

std::string requesterStableRegularFileSHA256(const std::string& path, const std::set<std::uint32_t>& acceptedOwners,
                                             std::int64_t maximumBytes) {
    crypto::Sha256Hasher hasher;
    readStableRegularFileChunks(path, path, acceptedOwners, std::numeric_limits<std::int64_t>::max(), maximumBytes,
                                kRequesterStableReadDefaultRejectedBits, {},
                                [&](const std::uint8_t* bytes, std::size_t count) { hasher.update(bytes, count); });
    const crypto::Sha256Digest digest = hasher.finish();
    return hexEncode(digest.data(), digest.size());
}

}  // namespace corvane
