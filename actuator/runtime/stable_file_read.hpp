#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "actuator/runtime/path_snapshot.hpp"
#include "platform/bytes.hpp"
#include "platform/code_signing/code_signature.hpp"

namespace corvane {

// Two points where a test can act in the middle of a verification, to show that a change made
// there is caught. Every production caller passes the default: both do nothing.
struct RequesterExtensionVerificationHooks {
    // Once, after the directory chain of a staged extension was snapshotted and before its signed
    // manifest is read.
    std::function<void()> afterParentSnapshot;
    // After a file opened by the stable reader passed its metadata checks, before its first byte
    // is read; given the caller's relative path.
    std::function<void(const std::string&)> afterStableFileOpen;
};

// 64 MiB: no file of a distribution or an extension comes near it, and it bounds the memory a
// planted file can make the reader take.
inline constexpr std::int64_t kRequesterStableReadDefaultMaximumBytes = 0x4000000;
// Group-write and other-write.
inline constexpr std::uint16_t kRequesterStableReadDefaultRejectedBits = 0022;
inline constexpr std::size_t kRequesterStableReadChunkBytes = 65536;

struct RequesterStableFile {
    Bytes data;
    RequesterPathSnapshot snapshot;  // taken at open
};

// Reads the regular file at `path` (which must be canonical) without following a final link and
// proves it did not change while it was read: byte count, the open file and the path all still
// match the snapshot taken at open. Refuses a non-regular file at once (a FIFO or device never
// blocks the open), a file of another owner, with any of `rejectedWritableBits`, larger than
// `maximumBytes`, or newer than the cutoff. `relativePath` only names the file to the hook.
// Throws the admission error; never returns partial content.
RequesterStableFile requesterReadStableRegularFile(
    const std::string& path, const std::string& relativePath, std::uint32_t expectedOwner,
    std::int64_t beforeEpochNanoseconds, std::int64_t maximumBytes = kRequesterStableReadDefaultMaximumBytes,
    std::uint16_t rejectedWritableBits = kRequesterStableReadDefaultRejectedBits,
    const RequesterExtensionVerificationHooks& hooks = {});

struct RequesterStableFileDigest {
    std::string sha256;  // lowercase hexadecimal
    RequesterPathSnapshot snapshot;  // taken at open
};

// The same reading and the same proofs as requesterReadStableRegularFile, but the bytes are only
// hashed, chunk by chunk, never held: for executables far larger than anything read whole.
RequesterStableFileDigest requesterDigestStableRegularFile(
    const std::string& path, const std::string& relativePath, std::uint32_t expectedOwner,
    std::int64_t beforeEpochNanoseconds, std::int64_t maximumBytes = kRequesterStableReadDefaultMaximumBytes,
    std::uint16_t rejectedWritableBits = kRequesterStableReadDefaultRejectedBits,
    const RequesterExtensionVerificationHooks& hooks = {});

struct RequesterStableSignedFileDigest {
    std::string sha256;  // lowercase hexadecimal
    RequesterPathSnapshot snapshot;  // taken at open
    // The file's code signature, checked from the very bytes digested.
    codesign::SignatureVerdict signature;
};

// The same reading and proofs as requesterDigestStableRegularFile, and in the same one pass over the
// same bytes, through the same descriptor, the file's code signature checked
// (codesign::StreamedSignatureCheck): what the verdict speaks for is exactly what was digested, and
// the file is read once. The digest and a valid verdict are remembered per version of the file
// under the digests' rule (a file only root writes, or this process's own executable), and a
// version whose digest and verdict are both remembered is not read again; the checks at open and
// after the reading run either way.
// The file's owner must be one of `acceptedOwners`.
RequesterStableSignedFileDigest requesterDigestStableSignedFile(
    const std::string& path, const std::string& relativePath, const std::set<std::uint32_t>& acceptedOwners,
    std::int64_t beforeEpochNanoseconds, std::int64_t maximumBytes);

// The lowercase hexadecimal SHA-256 of the regular file at `path` (canonical), hashed chunk by
// chunk as it is read, with the reader's checks and refusals (rejected bits: the default) and no
// age cutoff: for files hashed repeatedly, which are never held whole in memory. The file's owner
// must be one of `acceptedOwners`.
std::string requesterStableRegularFileSHA256(const std::string& path, const std::set<std::uint32_t>& acceptedOwners,
                                             std::int64_t maximumBytes = kRequesterStableReadDefaultMaximumBytes);

}  // namespace corvane
