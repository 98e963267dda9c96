#include "platform/code_signing/code_signature.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/corvane_error.hpp"
#include "platform/bounded_cache.hpp"
#include "platform/code_signing/anchor.hpp"
#include "platform/code_signing/bundle_manifest.hpp"
#include "platform/code_signing/certificate_chain.hpp"
#include "platform/code_signing/descriptor_reads.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/p256.hpp"
#include "platform/files/file_digest_cache.hpp"
#include "platform/json/json.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::codesign {
namespace {

// Distinct signatures one actuator meets: its own programs, the runtime's, the callers' and their
// bridges, each at a version or two. A blob is at most kMaximumBlobBytes but is not kept; an entry
// is the small SigningInformation.
constexpr std::size_t kSignatureEvaluationCacheEntries = 256;
// Versions of signed files whose evaluation is remembered: as many as the signatures above, since a
// file's version names one of them.
constexpr std::size_t kFileEvaluationCacheEntries = kSignatureEvaluationCacheEntries;

// The signature as written, before any check.
struct Blob {
    Json codeDirectory;
    std::optional<Bytes> signature;
};

struct Content {
    std::uint64_t length = 0;
    crypto::Sha256Digest sha256{};
};

struct Evaluation {
    ValidityStatus status = ValidityStatus::invalid;
    std::optional<SigningInformation> information;
    bool anchored = false;
};

Evaluation failed(ValidityStatus status) { return Evaluation{status, std::nullopt, false}; }

std::optional<Bytes> lowerHex(const Json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto& text = value.get_ref<const std::string&>();
    auto bytes = hexDecode(text);
    // One spelling only: the code directory's bytes, and so its cdhash, must not vary.
    if (!bytes || hexEncode(*bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

bool hasExactlyKeys(const Json& object, std::initializer_list<std::string_view> required,
                    std::initializer_list<std::string_view> optional) {
    for (const auto key : required) {
        if (!object.contains(key)) return false;
    }
    for (const auto& [key, value] : object.items()) {
        const bool known = std::find(required.begin(), required.end(), key) != required.end() ||
                           std::find(optional.begin(), optional.end(), key) != optional.end();
        if (!known) return false;
    }
    return true;
}

// The blob must be exactly the canonical JSON of what it parses to, with exact key sets.
std::optional<Blob> parseBlob(const Bytes& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto parsed = readJSON(text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    try {
        if (writeJSON(*parsed) != text) return std::nullopt;
    } catch (const CorvaneError&) {
        return std::nullopt;
    }
    if (!hasExactlyKeys(*parsed, {"code_directory"}, {"signature"})) {
        return std::nullopt;
    }
    Blob blob;
    blob.codeDirectory = (*parsed)["code_directory"];
    const Json& directory = blob.codeDirectory;
    if (!directory.is_object() ||
        !hasExactlyKeys(directory, {"format", "identifier", "content_length", "content_sha256"},
                        {"designated_requirement", "certificates"})) {
        return std::nullopt;
    }
    if (directory["format"] != kCodeDirectoryFormat || !directory["identifier"].is_string() ||
        directory["identifier"].get_ref<const std::string&>().empty() ||
        !directory["content_length"].is_number_unsigned()) {
        return std::nullopt;
    }
    auto contentHash = lowerHex(directory["content_sha256"]);
    if (!contentHash || contentHash->size() != 32) {
        return std::nullopt;
    }
    if (directory.contains("designated_requirement") && !directory["designated_requirement"].is_string()) {
        return std::nullopt;
    }
    const bool hasCertificates = directory.contains("certificates");
    if (hasCertificates != parsed->contains("signature")) {
        return std::nullopt;  // certificates and a signature come together, or neither (ad hoc)
    }
    if (hasCertificates) {
        const Json& certificates = directory["certificates"];
        if (!certificates.is_array() || certificates.empty() || certificates.size() > kMaximumChainCertificates) {
            return std::nullopt;
        }
        for (const auto& certificate : certificates) {
            if (!lowerHex(certificate)) return std::nullopt;
        }
        blob.signature = lowerHex((*parsed)["signature"]);
        if (!blob.signature) return std::nullopt;
    }
    return blob;
}

// The blob as stored and the content it must describe (the file's bytes before the trailer, or a
// bundle's manifest).
struct SignedCode {
    Bytes blob;
    Content content;
};

// Reads the trailer and blob of a signed regular file, and hashes its content.
std::optional<SignedCode> readSignedFile(int fd, const files::VersionReading& reading, ValidityStatus& status) {
    struct stat file {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_size < static_cast<off_t>(kTrailerBytes)) {
        status = ValidityStatus::unsigned_;
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(file.st_size);
    auto trailer = readExactly(fd, size - kTrailerBytes, kTrailerBytes);
    if (!trailer) {
        status = ValidityStatus::invalid;
        return std::nullopt;
    }
    if (!std::equal(kTrailerMagic.begin(), kTrailerMagic.end(), trailer->begin() + 4)) {
        status = ValidityStatus::unsigned_;
        return std::nullopt;
    }
    auto layout = parseTrailer(trailer->data(), size);
    status = ValidityStatus::invalid;
    if (!layout) {
        return std::nullopt;
    }
    auto blob = readExactly(fd, layout->contentLength, static_cast<std::size_t>(layout->blobLength));
    auto digest = rememberedHashPrefix(fd, layout->contentLength, reading);
    if (!blob || !digest) {
        return std::nullopt;
    }
    return SignedCode{std::move(*blob), Content{layout->contentLength, *digest}};
}

// Reads _CodeSignature/corvane-signature of a bundle and its manifest.
std::optional<SignedCode> readSignedBundle(int directoryFd, ValidityStatus& status) {
    status = ValidityStatus::unsigned_;
    const UniqueFd signatureDirectory(::openat(directoryFd, std::string(kBundleSignatureDirectory).c_str(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!signatureDirectory.valid()) {
        return std::nullopt;
    }
    const UniqueFd fd(::openat(signatureDirectory.get(), std::string(kBundleSignatureFile).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    status = ValidityStatus::invalid;
    struct stat file {};
    if (::fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_size <= 0 ||
        static_cast<std::uint64_t>(file.st_size) > kMaximumBlobBytes) {
        return std::nullopt;
    }
    auto blob = readExactly(fd.get(), 0, static_cast<std::size_t>(file.st_size));
    auto manifest = bundleManifest(directoryFd);
    if (!blob || !manifest) {
        return std::nullopt;
    }
    return SignedCode{std::move(*blob), Content{manifest->size(), crypto::sha256(*manifest)}};
}

// Every check of a signature once its bytes are read: a pure function of the blob and the content
// it describes (the anchor is compiled in).
Evaluation evaluateSigned(const SignedCode& signedCode) {
    auto blob = parseBlob(signedCode.blob);
    if (!blob) {
        return failed(ValidityStatus::invalid);
    }
    const Json& directory = blob->codeDirectory;
    const Content& content = signedCode.content;
    if (directory["content_length"].get<std::uint64_t>() != content.length ||
        directory["content_sha256"].get<std::string>() != hexEncode(content.sha256.data(), content.sha256.size())) {
        return failed(ValidityStatus::invalid);
    }
    const Bytes directoryBytes = bytesOf(writeJSON(directory));
    const auto directoryDigest = crypto::sha256(directoryBytes);

    SigningInformation information;
    information.identifier = directory["identifier"].get<std::string>();
    information.cdhash.assign(directoryDigest.begin(), directoryDigest.begin() + kCdhashBytes);
    bool anchored = false;
    if (blob->signature) {
        std::vector<Bytes> certificates;
        for (const auto& certificate : directory["certificates"]) {
            certificates.push_back(*hexDecode(certificate.get<std::string>()));
        }
        auto chain = verifyCertificateChain(certificates, compiledInAnchorCertificate());
        if (!chain) {
            return failed(ValidityStatus::invalid);
        }
        bool signatureHolds = false;
        try {
            signatureHolds = crypto::p256VerifyDer(chain->leafPublicKeyX963, directoryBytes, *blob->signature);
        } catch (const CorvaneError&) {
            signatureHolds = false;  // a leaf key that is not P-256, or a signature that is not DER
        }
        if (!signatureHolds) {
            return failed(ValidityStatus::invalid);
        }
        anchored = true;
        information.hasCertificates = true;
        information.teamIdentifier = chain->leafOrganizationalUnit;
        information.certificateSummaries = chain->summaries;
    }
    if (directory.contains("designated_requirement")) {
        auto requirement = Requirement::compile(directory["designated_requirement"].get<std::string>());
        if (!requirement ||
            !requirementIsSatisfied(*requirement, {information.identifier, anchored, information.teamIdentifier})) {
            return failed(ValidityStatus::invalid);
        }
        information.designatedRequirement = requirement->text();
    }
    return Evaluation{ValidityStatus::valid, std::move(information), anchored};
}

// What a signature's checks concluded, by the digest of the blob and the content it describes:
// the same bytes always give the same answer, so this memory can never be stale.
BoundedCache<crypto::Sha256Digest, Evaluation>& evaluations() {
    static BoundedCache<crypto::Sha256Digest, Evaluation> cache(kSignatureEvaluationCacheEntries);
    return cache;
}

Evaluation evaluateSignedOnce(const SignedCode& signedCode) {
    crypto::Sha256Hasher hasher;
    hasher.updateLength(signedCode.blob.size());
    hasher.update(signedCode.blob.data(), signedCode.blob.size());
    hasher.updateLength(signedCode.content.length);
    hasher.update(signedCode.content.sha256.data(), signedCode.content.sha256.size());
    const crypto::Sha256Digest key = hasher.finish();
    return *evaluations().findOrCompute(key, [&] { return std::optional<Evaluation>(evaluateSigned(signedCode)); });
}

Evaluation evaluateUncached(const StaticCode& code) {
    ValidityStatus status = ValidityStatus::invalid;
    auto signedCode = code.isBundle() ? readSignedBundle(code.descriptor(), status)
                                      : readSignedFile(code.descriptor(), code.reading(), status);
    if (!signedCode) {
        return failed(status);
    }
    return evaluateSignedOnce(*signedCode);
}

// This process's own executable is evaluated once. The kernel refuses to open a file for writing
// while any process executes it (ETXTBSY), and an exec fails while a writer holds it open, so the
// bytes behind /proc/self/exe cannot change while this process runs; a replacement by rename
// leaves the running inode as it was. Keyed by device and inode all the same.
BoundedCache<std::pair<std::uint64_t, std::uint64_t>, Evaluation>& ownExecutableEvaluation() {
    static BoundedCache<std::pair<std::uint64_t, std::uint64_t>, Evaluation> cache(1);
    return cache;
}

// Another single file's valid evaluation, remembered for the version of the file it was read from
// (files::FileVersion, by fstat on the evaluated descriptor before and after) when the reading may
// fill such a memory (files::readingMayFillVersionMemory: the file only root writes, or it ran when
// the reading began): that version then has the same bytes, and the same bytes give the same
// answer (evaluateSignedOnce). Any other reading (a file of the user read at its path while nothing
// runs it) is evaluated afresh every time; so are unsigned and refused files, and a bundle, whose
// manifest is a walk of its directory.
BoundedCache<files::FileVersion, Evaluation>& fileEvaluations() {
    static BoundedCache<files::FileVersion, Evaluation> cache(kFileEvaluationCacheEntries);
    return cache;
}

Evaluation evaluateFile(const StaticCode& code) {
    const std::optional<files::FileVersion> before = files::FileVersion::ofDescriptor(code.descriptor());
    if (before) {
        if (auto known = fileEvaluations().find(*before)) return *known;
    }
    Evaluation evaluation = evaluateUncached(code);
    if (before && evaluation.status == ValidityStatus::valid) {
        const std::optional<files::FileVersion> after = files::FileVersion::ofDescriptor(code.descriptor());
        if (after && files::readingMayFillVersionMemory(*before, *after, code.reading())) {
            fileEvaluations().insert(*before, evaluation);
        }
    }
    return evaluation;
}

Evaluation evaluate(const StaticCode& code) {
    if (!code.isOwnExecutable()) {
        return code.isBundle() ? evaluateUncached(code) : evaluateFile(code);
    }
    struct stat file {};
    if (::fstat(code.descriptor(), &file) != 0) {
        return evaluateUncached(code);
    }
    const std::pair<std::uint64_t, std::uint64_t> key{static_cast<std::uint64_t>(file.st_dev),
                                                      static_cast<std::uint64_t>(file.st_ino)};
    if (auto known = ownExecutableEvaluation().find(key)) {
        return *known;
    }
    // Only a valid answer is kept: a failed read is not a fact about the file.
    Evaluation evaluation = evaluateUncached(code);
    if (evaluation.status == ValidityStatus::valid) {
        ownExecutableEvaluation().insert(key, evaluation);
    }
    return evaluation;
}

SignatureVerdict verdictOf(const Evaluation& evaluation) { return SignatureVerdict{evaluation.status, evaluation.information}; }

// A valid verdict's signature was anchored exactly when it carries certificates (evaluateSigned).
Evaluation evaluationOf(const SignatureVerdict& verdict) {
    return Evaluation{verdict.status, verdict.information, verdict.information && verdict.information->hasCertificates};
}

}  // namespace

namespace {

// The file's last kTrailerBytes through the descriptor; none for a file shorter than that or a
// failed read.
std::optional<Bytes> trailerOf(int fd, std::uint64_t fileSize) {
    if (fileSize < kTrailerBytes) return std::nullopt;
    return readExactly(fd, fileSize - kTrailerBytes, kTrailerBytes);
}

// Where the held bytes begin: the content's end when the trailer read first gives one, else the
// trailer's own start (the start of the file when it is shorter).
std::uint64_t heldStartOf(std::uint64_t fileSize, const std::optional<Bytes>& trailer) {
    if (trailer && trailer->size() == kTrailerBytes) {
        if (const std::optional<TrailerLayout> layout = parseTrailer(trailer->data(), fileSize)) return layout->contentLength;
    }
    return fileSize < kTrailerBytes ? 0 : fileSize - kTrailerBytes;
}

}  // namespace

StreamedSignatureCheck::StreamedSignatureCheck(int fd, std::uint64_t fileSize)
    : StreamedSignatureCheck(fileSize, trailerOf(fd, fileSize)) {}

StreamedSignatureCheck::StreamedSignatureCheck(std::uint64_t fileSize, const std::optional<Bytes>& trailerReadFirst)
    : fileSize_(fileSize), heldStart_(heldStartOf(fileSize, trailerReadFirst)) {
    held_.reserve(static_cast<std::size_t>(fileSize_ - heldStart_));
}

StreamedSignatureCheck::~StreamedSignatureCheck() = default;

void StreamedSignatureCheck::update(const std::uint8_t* bytes, std::size_t count) {
    if (seen_ < heldStart_) {
        const auto content = static_cast<std::size_t>(std::min<std::uint64_t>(seen_ + count, heldStart_) - seen_);
        file_.update(bytes, content);
        bytes += content;
        count -= content;
        seen_ += content;
        if (seen_ < heldStart_) return;
    }
    // At the content's end (an empty content: at the first byte), the content's digest is the
    // file's hashing as it stands.
    if (seen_ == heldStart_ && count > 0) content_.copyStateOf(file_);
    file_.update(bytes, count);
    // Bytes past the announced size are hashed and counted only: finish() refuses them.
    if (seen_ < fileSize_) {
        const auto held = static_cast<std::size_t>(std::min<std::uint64_t>(count, fileSize_ - seen_));
        held_.insert(held_.end(), bytes, bytes + held);
    }
    seen_ += count;
}

StreamedSignatureCheck::Result StreamedSignatureCheck::finish() {
    Result result{file_.finish(), SignatureVerdict{ValidityStatus::invalid, std::nullopt}};
    if (seen_ != fileSize_) return result;
    if (fileSize_ < kTrailerBytes) {
        result.signature.status = ValidityStatus::unsigned_;
        return result;
    }
    const std::uint8_t* trailer = held_.data() + held_.size() - kTrailerBytes;
    if (!std::equal(kTrailerMagic.begin(), kTrailerMagic.end(), trailer + 4)) {
        result.signature.status = ValidityStatus::unsigned_;
        return result;
    }
    // The trailer as streamed must put the content's end where the held bytes begin: anything else
    // is a file that changed after its trailer was first read, or a trailer that is not ours.
    const std::optional<TrailerLayout> layout = parseTrailer(trailer, fileSize_);
    if (!layout || layout->contentLength != heldStart_) return result;
    const SignedCode signedCode{
        Bytes(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(layout->blobLength)),
        Content{layout->contentLength, content_.finish()}};
    result.signature = verdictOf(evaluateSignedOnce(signedCode));
    return result;
}

std::optional<SignatureVerdict> rememberedSignatureVerdict(const files::FileVersion& version) {
    const std::optional<Evaluation> known = fileEvaluations().find(version);
    if (!known) return std::nullopt;
    return verdictOf(*known);
}

void rememberSignatureVerdict(const files::FileVersion& before, const files::FileVersion& after,
                              const files::VersionReading& reading, const SignatureVerdict& verdict) {
    if (verdict.status != ValidityStatus::valid || !files::readingMayFillVersionMemory(before, after, reading)) return;
    fileEvaluations().insert(before, evaluationOf(verdict));
}

StaticCode::~StaticCode() {
    if (fd_ >= 0) ::close(fd_);
}

StaticCode::StaticCode(StaticCode&& other) noexcept
    : fd_(other.fd_), bundle_(other.bundle_), ownExecutable_(other.ownExecutable_), reading_(other.reading_) {
    other.fd_ = -1;
}

StaticCode& StaticCode::operator=(StaticCode&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        bundle_ = other.bundle_;
        ownExecutable_ = other.ownExecutable_;
        reading_ = other.reading_;
        other.fd_ = -1;
    }
    return *this;
}

std::optional<StaticCode> StaticCode::atPath(const std::string& path, const RunningCheck& running) {
    if (path.empty()) {
        return std::nullopt;
    }
    files::VersionReading reading = files::VersionReading::atPath();
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))) {
        ::close(fd);
        return std::nullopt;
    }
    reading.runningExecutable = files::VersionReading::ofOpened(status).runningExecutable ||
                                (S_ISREG(status.st_mode) && running && running(fd));
    return StaticCode(fd, S_ISDIR(status.st_mode), reading);
}

namespace {

// The file this process runs, opened once. A process's own /proc link never names another file
// while it lives (nothing here replaces it), so each lookup of the own executable duplicates this
// descriptor instead of walking /proc again; its link count is still read at every lookup.
int ownExecutableDescriptor() {
    static const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    return fd;
}

}  // namespace

std::optional<StaticCode> StaticCode::ofRunningProcess(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    // Taken before the link is opened: the open succeeds only while the process runs the file.
    const files::VersionReading reading{files::fileDigestReadingStart(), true};
    int fd = -1;
    if (pid == ::getpid() && ownExecutableDescriptor() >= 0) {
        fd = ::fcntl(ownExecutableDescriptor(), F_DUPFD_CLOEXEC, 0);
    } else {
        // Opening the link itself gives the very file the process runs, whatever the path now names.
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat status {};
    // No links left: the executable was deleted or replaced since the process started, so no file
    // on disk vouches for what runs.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink == 0) {
        ::close(fd);
        return std::nullopt;
    }
    return StaticCode(fd, false, reading, pid == ::getpid());
}

ValidityStatus checkValidity(const StaticCode& code, const Requirement* requirement) {
    const Evaluation evaluation = evaluate(code);
    if (evaluation.status != ValidityStatus::valid) {
        return evaluation.status;
    }
    if (requirement != nullptr) {
        const auto& information = *evaluation.information;
        if (!requirementIsSatisfied(*requirement,
                                    {information.identifier, evaluation.anchored, information.teamIdentifier})) {
            return ValidityStatus::requirementFailed;
        }
    }
    return ValidityStatus::valid;
}

std::optional<SigningInformation> signingInformation(const StaticCode& code) {
    return evaluate(code).information;
}

Bytes trailerFor(const Bytes& blob) {
    Bytes trailer = blob;
    const auto length = static_cast<std::uint32_t>(blob.size());
    for (int shift = 0; shift < 32; shift += 8) {
        trailer.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    trailer.insert(trailer.end(), kTrailerMagic.begin(), kTrailerMagic.end());
    return trailer;
}

std::optional<TrailerLayout> parseTrailer(const std::uint8_t* trailer, std::uint64_t fileSize) {
    if (fileSize < kTrailerBytes || !std::equal(kTrailerMagic.begin(), kTrailerMagic.end(), trailer + 4)) {
        return std::nullopt;
    }
    std::uint64_t blobLength = 0;
    for (int i = 3; i >= 0; --i) {
        blobLength = (blobLength << 8) | trailer[i];
    }
    if (blobLength == 0 || blobLength > kMaximumBlobBytes || blobLength > fileSize - kTrailerBytes) {
        return std::nullopt;
    }
    return TrailerLayout{fileSize - kTrailerBytes - blobLength, blobLength};
}

}  // namespace corvane::codesign
