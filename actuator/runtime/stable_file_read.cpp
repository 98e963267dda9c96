#include "actuator/runtime/stable_file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "actuator/runtime/admission_error.hpp"
#include "actuator/runtime/canonical_path.hpp"
#include "platform/unique_fd.hpp"

namespace corvane {
namespace {

bool acceptable(const struct stat& info, std::uint32_t expectedOwner, std::int64_t cutoff, std::int64_t maximumBytes,
                std::uint16_t rejectedWritableBits) {
    std::optional<std::int64_t> time = requesterPathMetadataEpochNanoseconds(info);
    return S_ISREG(info.st_mode) && info.st_uid == expectedOwner && (info.st_mode & rejectedWritableBits) == 0 &&
           info.st_size >= 0 && info.st_size <= maximumBytes && time && *time <= cutoff;
}

}  // namespace

RequesterStableFile requesterReadStableRegularFile(const std::string& path, const std::string& relativePath,
                                                   std::uint32_t expectedOwner, std::int64_t beforeEpochNanoseconds,
                                                   std::int64_t maximumBytes, std::uint16_t rejectedWritableBits,
                                                   const RequesterExtensionVerificationHooks& hooks) {
    std::string canonical = requesterCanonicalAbsolutePath(path);

    // O_NONBLOCK and O_NOCTTY: a FIFO or terminal planted at the path must not hang the actuator in
    // open(2) or become its controlling terminal; it is refused below as not a regular file. For a
    // regular file O_NONBLOCK changes nothing.
    UniqueFd file(open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) throw requesterBrowserAdmissionError("file_open_failed");

    struct stat info {};
    if (fstat(file.get(), &info) != 0 ||
        !acceptable(info, expectedOwner, beforeEpochNanoseconds, maximumBytes, rejectedWritableBits)) {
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

    Bytes data;
    data.reserve(static_cast<std::size_t>(snapshot->size));
    Bytes chunk(kRequesterStableReadChunkBytes);
    while (true) {
        ssize_t count = read(file.get(), chunk.data(), chunk.size());
        if (count > 0) {
            data.insert(data.end(), chunk.begin(), chunk.begin() + count);
            if (static_cast<std::int64_t>(data.size()) > maximumBytes) {
                throw requesterBrowserAdmissionError("file_too_large");
            }
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            throw requesterBrowserAdmissionError("file_read_failed");
        }
    }

    struct stat openAfter {};
    struct stat pathAfter {};
    if (static_cast<std::int64_t>(data.size()) != snapshot->size || fstat(file.get(), &openAfter) != 0 ||
        !snapshot->matches(openAfter) || lstat(canonical.c_str(), &pathAfter) != 0 || !snapshot->matches(pathAfter)) {
        throw requesterBrowserAdmissionError("file_changed_during_read");
    }
    return RequesterStableFile{std::move(data), std::move(*snapshot)};
}

}  // namespace corvane
