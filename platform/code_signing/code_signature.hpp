#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/code_signing/requirement.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/files/file_digest_cache.hpp"

// Code signatures on Linux. A signed regular file ends with a trailer:
//   content ‖ signature blob ‖ u32 little-endian blob length ‖ "CVSIGN01"
// A signed directory (an application bundle) keeps its blob in _CodeSignature/corvane-signature,
// and its content is the manifest of every other file in it (bundle_manifest.hpp).
//
// The blob is the canonical JSON of {"code_directory": {...}, "signature": <base64 DER>}; the code
// directory holds the format, identifier, optional designated requirement, content length and
// SHA-256 and, unless the signature is ad hoc, the certificate chain (base64 DER, leaf first).
// The leaf's P-256 key signs the canonical JSON of the code directory. An ad-hoc signature has
// neither chain nor "signature". The cdhash is the first 20 bytes of SHA-256 of that canonical
// JSON.
namespace corvane::codesign {

inline constexpr std::string_view kTrailerMagic = "CVSIGN01";
inline constexpr std::size_t kTrailerBytes = 4 + kTrailerMagic.size();
inline constexpr std::string_view kCodeDirectoryFormat = "corvane.code_directory.v1";
inline constexpr std::string_view kBundleSignatureDirectory = "_CodeSignature";
inline constexpr std::string_view kBundleSignatureFile = "corvane-signature";
inline constexpr std::string_view kBundleSignaturePath = "_CodeSignature/corvane-signature";
inline constexpr std::size_t kCdhashBytes = 20;
// No legitimate blob comes near this (a code directory and a few certificates); a larger length
// field is a damaged or hostile file, not something to allocate for.
inline constexpr std::size_t kMaximumBlobBytes = 1 << 20;
// Longest certificate chain read from a blob.
inline constexpr std::size_t kMaximumChainCertificates = 8;

// What a valid signature says, after every check passed.
struct SigningInformation {
    std::string identifier;
    // The verified leaf certificate's subject OU; empty for an ad-hoc signature or a leaf without
    // exactly one OU.
    std::string teamIdentifier;
    Bytes cdhash;  // kCdhashBytes bytes
    // True when the signature carries certificates (they then chained to the anchor).
    bool hasCertificates = false;
    // The subject summary (CN) of each certificate of the verified chain, leaf first, anchor
    // last; none for a certificate without a CN. Empty for an ad-hoc signature.
    std::vector<std::optional<std::string>> certificateSummaries;
    // The designated requirement, normalised; none when the signature carries none.
    std::optional<std::string> designatedRequirement;
};

enum class ValidityStatus {
    valid,
    unsigned_,            // no trailer / no bundle signature
    invalid,              // malformed, tampered, chain not to the anchor, bad signature, own requirement failed
    requirementFailed,    // valid, but the requirement given to checkValidity does not hold
};

// A file or bundle opened once; every check re-reads it through the kept descriptor, so a path
// replaced after opening does not change what is examined. What the checks find is remembered
// only where it cannot differ from a fresh reading: the verdict on a signature per digest of its
// blob and content; a file's content digest and a single file's valid verdict per file version,
// filled only by a reading no writable mapping can have raced (files::VersionReading: a file only
// root writes, or one that ran when the reading began); and this process's own executable, whose
// bytes are fixed while it runs, once.
class StaticCode {
public:
    // Whether the file open at `fd` is, now, the executable of a process that still runs.
    using RunningCheck = std::function<bool(int fd)>;

    // Opens the path (symbolic links followed): a regular file or a directory; none otherwise.
    // With `running`, asked once the file is open: when it holds, the reading counts as one of a
    // running executable (files::VersionReading).
    static std::optional<StaticCode> atPath(const std::string& path, const RunningCheck& running = nullptr);
    // The executable behind /proc/<pid>/exe, opened through that link; none when the process is
    // gone, unreadable, or its executable was deleted or replaced (it has no links left).
    static std::optional<StaticCode> ofRunningProcess(pid_t pid);

    ~StaticCode();
    StaticCode(StaticCode&& other) noexcept;
    StaticCode& operator=(StaticCode&& other) noexcept;
    StaticCode(const StaticCode&) = delete;
    StaticCode& operator=(const StaticCode&) = delete;

    int descriptor() const { return fd_; }
    bool isBundle() const { return bundle_; }
    bool isOwnExecutable() const { return ownExecutable_; }
    const files::VersionReading& reading() const { return reading_; }

private:
    StaticCode(int fd, bool bundle, const files::VersionReading& reading, bool ownExecutable = false)
        : fd_(fd), bundle_(bundle), ownExecutable_(ownExecutable), reading_(reading) {}
    int fd_ = -1;
    bool bundle_ = false;
    bool ownExecutable_ = false;
    files::VersionReading reading_;
};

// What the checks of one signature concluded: valid (with what it says), unsigned or invalid.
struct SignatureVerdict {
    ValidityStatus status = ValidityStatus::invalid;
    std::optional<SigningInformation> information;  // a valid signature's only
};

// A regular file's SHA-256 and its signature's verdict, both from its bytes as a reader streams
// them, once, in order, through the one descriptor it opened: the content's digest and the blob are
// taken from those very bytes, so the verdict is about exactly the bytes digested, with no second
// reading by path in which the file could differ. Where the content ends is learnt first from the
// file's trailer (the reader's own descriptor read at its end, or the bytes given): every byte is
// hashed once, the content's digest being the file's hashing as it stood there, and only the blob
// and trailer after it are held. At the end the trailer as streamed must give that same place;
// otherwise the file changed between the two and the verdict is invalid. The checks are those of
// checkValidity without a requirement, and the verdict is remembered per digest of blob and content
// as checkValidity's is.
//
// Thread contract: one reader's; not shared between threads.
class StreamedSignatureCheck {
public:
    // `fileSize`: the bytes the reader announces it will hand over, from the first; the trailer
    // read through `fd`, the reader's descriptor, with a positioned read that leaves its offset.
    StreamedSignatureCheck(int fd, std::uint64_t fileSize);
    // The same, given the file's last kTrailerBytes as first read (none: not read, or too short).
    StreamedSignatureCheck(std::uint64_t fileSize, const std::optional<Bytes>& trailerReadFirst);
    ~StreamedSignatureCheck();
    StreamedSignatureCheck(const StreamedSignatureCheck&) = delete;
    StreamedSignatureCheck& operator=(const StreamedSignatureCheck&) = delete;

    void update(const std::uint8_t* bytes, std::size_t count);

    struct Result {
        crypto::Sha256Digest fileSha256;  // of every byte handed over
        SignatureVerdict signature;       // invalid unless they were exactly `fileSize`
    };
    Result finish();

private:
    std::uint64_t fileSize_;
    // Where the held bytes begin: the content's end as the trailer read first gives it, else the
    // trailer's own start.
    std::uint64_t heldStart_;
    std::uint64_t seen_ = 0;
    crypto::Sha256Hasher file_;
    // The file's hashing as it stood at heldStart_.
    crypto::Sha256Hasher content_;
    Bytes held_;
};

// The valid verdict remembered for this version of a signed regular file, by a reading no writable
// mapping can have raced (files::readingMayFillVersionMemory); none otherwise.
std::optional<SignatureVerdict> rememberedSignatureVerdict(const files::FileVersion& version);
// Remembers a valid verdict for the version read when the reading may fill memories kept per file
// version: `before` and `after` the same settled version, and the file only root writes or it ran
// when the reading began. Anything else is not kept.
void rememberSignatureVerdict(const files::FileVersion& before, const files::FileVersion& after,
                              const files::VersionReading& reading, const SignatureVerdict& verdict);

// Validates the signature (content hash, chain to the compiled-in anchor, leaf signature, the
// code's own designated requirement) and, when a requirement is given, that requirement too.
ValidityStatus checkValidity(const StaticCode& code, const Requirement* requirement = nullptr);

// The signing information of a valid signature; none for unsigned or invalid code.
std::optional<SigningInformation> signingInformation(const StaticCode& code);

// The 40 lower-case hexadecimal digits of a cdhash.
inline std::string cdhashHex(const SigningInformation& information) { return hexEncode(information.cdhash); }

// Blob layout helpers shared by the verifier and the signer.
Bytes trailerFor(const Bytes& blob);
// The content length of a signed file of this size whose last kTrailerBytes are `trailer`, and
// the blob length; none when the trailer is not ours or the lengths do not fit.
struct TrailerLayout {
    std::uint64_t contentLength;
    std::uint64_t blobLength;
};
std::optional<TrailerLayout> parseTrailer(const std::uint8_t* trailer, std::uint64_t fileSize);

}  // namespace corvane::codesign
