// The carrier's signature is checked on a private copy that this process writes itself and reads
// back by descriptor and by path, before and after the check, comparing bytes and metadata: the
// verdict then concerns exactly the bytes the caller holds, not whatever a path names later.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/refusals.hpp"
#include "actuator/runtime/receipt_carrier.hpp"
#include "platform/bounded_cache.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/files/regular_file.hpp"
#include "platform/paths/paths.hpp"

namespace corvane {
namespace RequesterReceiptCarrierVerifier {

FileSnapshot::FileSnapshot(const struct stat& status)
    : device(static_cast<std::uint64_t>(status.st_dev)),
      inode(static_cast<std::uint64_t>(status.st_ino)),
      mode(static_cast<std::uint16_t>(status.st_mode)),
      owner(status.st_uid),
      size(status.st_size),
      modifiedSeconds(status.st_mtim.tv_sec),
      modifiedNanoseconds(status.st_mtim.tv_nsec),
      changedSeconds(status.st_ctim.tv_sec),
      changedNanoseconds(status.st_ctim.tv_nsec) {}

namespace {

constexpr mode_t kGroupOrOtherWrite = 0022;
constexpr mode_t kReadOnlyByOwner = 0400;

std::string parentPath(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return path;
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool isReadOnlyFileOf(const struct stat& status, std::uint32_t owner) {
    return S_ISREG(status.st_mode) && status.st_uid == owner && (status.st_mode & 0777) == kReadOnlyByOwner;
}

// Closes and removes whatever of the private directory exists when the call ends, in the order
// copy descriptor, copy, directory descriptor, directory; their errors do not matter any more.
class PrivateDirectory {
public:
    explicit PrivateDirectory(std::string path) : path_(std::move(path)) {}
    ~PrivateDirectory() {
        if (copyDescriptor_ >= 0) ::close(copyDescriptor_);
        if (copyCreated_ && directoryDescriptor_ >= 0) ::unlinkat(directoryDescriptor_, std::string(carrierName).c_str(), 0);
        if (directoryDescriptor_ >= 0) ::close(directoryDescriptor_);
        ::rmdir(path_.c_str());
    }
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    const std::string& path() const { return path_; }

    void open() {
        directoryDescriptor_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        if (directoryDescriptor_ < 0) throw invalid();
    }
    void createCopy() {
        copyDescriptor_ = ::openat(directoryDescriptor_, std::string(carrierName).c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (copyDescriptor_ < 0) throw invalid();
        copyCreated_ = true;
    }
    int copy() const { return copyDescriptor_; }
    int directory() const { return directoryDescriptor_; }

private:
    std::string path_;
    int directoryDescriptor_ = -1;
    int copyDescriptor_ = -1;
    bool copyCreated_ = false;
};

void writeAll(int descriptor, const Bytes& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throw invalid();
        written += static_cast<std::size_t>(count);
    }
}

}  // namespace

std::optional<DescriptorRead> readDescriptor(int descriptor, std::int64_t expectedSize) {
    if (expectedSize < 0) return std::nullopt;
    struct stat before {};
    if (::fstat(descriptor, &before) != 0 || before.st_size != expectedSize) return std::nullopt;
    Bytes bytes(static_cast<std::size_t>(expectedSize));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t count = ::pread(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return std::nullopt;
        done += static_cast<std::size_t>(count);
    }
    struct stat after {};
    if (::fstat(descriptor, &after) != 0 || !(FileSnapshot(after) == FileSnapshot(before))) return std::nullopt;
    return DescriptorRead{std::move(bytes), FileSnapshot(before)};
}

std::optional<DescriptorRead> readStablePath(const std::string& path, std::uint32_t owner, std::int64_t expectedSize) {
    struct stat first {};
    if (::lstat(path.c_str(), &first) != 0) return std::nullopt;
    if (paths::realPath(path) != path) return std::nullopt;
    if (!isReadOnlyFileOf(first, owner)) return std::nullopt;
    // A file put in its place since the lstat above is never waited on: a pipe there is refused.
    const std::optional<files::OpenedRegularFile> file = files::openRegularFile(AT_FDCWD, path, files::FinalLink::refused);
    if (!file) return std::nullopt;
    std::optional<DescriptorRead> read = readDescriptor(file->fd.get(), expectedSize);
    if (!read) return std::nullopt;
    struct stat second {};
    if (::lstat(path.c_str(), &second) != 0) return std::nullopt;
    if (!(FileSnapshot(first) == read->snapshot) || !(FileSnapshot(second) == read->snapshot)) return std::nullopt;
    return read;
}

// Walks from the copy up to the first directory that root owns and this process cannot write:
// everything below it belongs to the user and nobody else can write it. A process running as
// root owns every directory, climbs to "/" and is refused there.
std::vector<PathSnapshot> pathSnapshots(const std::string& path, std::uint32_t owner) {
    if (paths::realPath(path) != path) throw invalid();
    std::vector<PathSnapshot> snapshots;
    std::string element = path;
    bool first = true;
    while (true) {
        struct stat status {};
        if (::lstat(element.c_str(), &status) != 0) throw invalid();
        if (paths::realPath(element) != element) throw invalid();
        if ((status.st_mode & kGroupOrOtherWrite) != 0) throw invalid();
        if (first ? !isReadOnlyFileOf(status, owner) : !S_ISDIR(status.st_mode)) throw invalid();
        snapshots.push_back(PathSnapshot{element, FileSnapshot(status)});
        first = false;
        if (status.st_uid == owner) {
            std::string parent = parentPath(element);
            if (parent == element) throw invalid();
            element = parent;
            continue;
        }
        if (status.st_uid == 0 && ::access(element.c_str(), W_OK) != 0) return snapshots;
        throw invalid();
    }
}

void verifyUnchanged(const std::vector<PathSnapshot>& snapshots) {
    for (const PathSnapshot& snapshot : snapshots) {
        if (paths::realPath(snapshot.path) != snapshot.path) throw invalid();
        struct stat status {};
        if (::lstat(snapshot.path.c_str(), &status) != 0) throw invalid();
        if (!(FileSnapshot(status) == snapshot.file)) throw invalid();
    }
}

namespace {

RequesterReceiptCarrierVerification verifyCopy(const Bytes& carrier, std::int64_t maximumBytes,
                                               const VerificationHook& verificationHook,
                                               const IdentityVerifier& identityVerifier) {
    const auto byteCount = static_cast<std::int64_t>(carrier.size());
    if (carrier.empty() || byteCount > maximumBytes) throw invalid();

    std::optional<std::string> temporary = paths::realPath(paths::temporaryDirectory());
    if (!temporary) throw invalid();
    std::string pattern = *temporary + "/corvane-receipt-verify.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw invalid();
    PrivateDirectory directory(buffer.data());
    if (::chmod(directory.path().c_str(), 0700) != 0) throw invalid();
    directory.open();
    directory.createCopy();
    const std::string copyPath = directory.path() + "/" + std::string(carrierName);

    writeAll(directory.copy(), carrier);
    if (::fsync(directory.copy()) != 0 || ::fchmod(directory.copy(), kReadOnlyByOwner) != 0 ||
        ::fsync(directory.directory()) != 0) {
        throw invalid();
    }

    std::optional<DescriptorRead> firstRead = readDescriptor(directory.copy(), byteCount);
    if (!firstRead || firstRead->bytes != carrier) throw invalid();
    const std::uint32_t owner = ::getuid();
    std::vector<PathSnapshot> chain = pathSnapshots(copyPath, owner);

    if (verificationHook) verificationHook(copyPath, directory.copy());

    std::optional<RequesterReceiptCarrierSigningIdentity> identity =
        identityVerifier ? identityVerifier(copyPath) : signingIdentity(copyPath);
    if (!identity) throw invalid();

    std::optional<DescriptorRead> secondRead = readDescriptor(directory.copy(), byteCount);
    if (!secondRead || secondRead->bytes != carrier || !(secondRead->snapshot == firstRead->snapshot)) throw invalid();
    std::optional<DescriptorRead> thirdRead = readStablePath(copyPath, owner, byteCount);
    if (!thirdRead) throw invalid();
    verifyUnchanged(chain);
    if (thirdRead->bytes != carrier || !(thirdRead->snapshot == firstRead->snapshot)) throw invalid();

    return RequesterReceiptCarrierVerification{std::move(*identity), receiptResource(carrier)};
}

}  // namespace

RequesterReceiptCarrierVerification verify(const Bytes& carrier, std::int64_t maximumBytes,
                                           const VerificationHook& verificationHook,
                                           const IdentityVerifier& identityVerifier) {
    // Whatever goes wrong (the temporary directory, a hook, memory) is the one error; the private
    // directory is already gone when it reaches the caller.
    try {
        return verifyCopy(carrier, maximumBytes, verificationHook, identityVerifier);
    } catch (...) {
        throw invalid();
    }
}

}  // namespace RequesterReceiptCarrierVerifier

namespace {

// Carriers whose verified identity is kept: the running build's and those of the few staged builds
// a maintenance run looks at. Another process can only make the service verify carriers anew.
constexpr std::size_t kRememberedCarrierIdentities = 8;

// The verdict on a carrier is a function of its bytes alone (the copy it is checked on is written
// from them, and the anchors are compiled in), so it is kept per digest of those bytes: every
// measurement still reads the carrier afresh, and only an identical carrier skips the copy and the
// signature check. A carrier that fails is checked again each time.
std::optional<RequesterReceiptCarrierSigningIdentity> verifiedCarrierIdentity(const Bytes& carrier) {
    // Never destroyed: a connection's thread may still measure while the process exits.
    static auto* identities =
        new BoundedCache<crypto::Sha256Digest, RequesterReceiptCarrierSigningIdentity>(kRememberedCarrierIdentities);
    return identities->findOrCompute(crypto::sha256(carrier), [&]() -> std::optional<RequesterReceiptCarrierSigningIdentity> {
        try {
            return RequesterReceiptCarrierVerifier::verify(carrier, requesterRuntimeMaxFrameBytes).identity;
        } catch (...) {
            return std::nullopt;
        }
    });
}

}  // namespace

Json requesterReceiptCarrierSigningIdentity(const Bytes& carrier) {
    std::optional<RequesterReceiptCarrierSigningIdentity> verified = verifiedCarrierIdentity(carrier);
    if (!verified) throw requesterLifecycleAuthenticationError();
    const RequesterReceiptCarrierSigningIdentity& identity = *verified;
    return Json{{"verified", true},
                {"channel", identity.channel},
                {"certificate_class", identity.certificateClass},
                {"authority_leaf", identity.commonName},
                {"identifier", identity.identifier},
                {"team_identifier", identity.teamIdentifier},
                {"cdhash", identity.cdhash},
                {"designated_requirement", identity.designatedRequirement},
                {"authority_chain", identity.authorityChain}};
}

}  // namespace corvane
