#include "actuator/foundation/custody_marker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <compare>
#include <optional>

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/process_identity.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/signing_identity.hpp"
#include "platform/corvane_error.hpp"
#include "platform/bounded_cache.hpp"
#include "platform/code_signing/code_signature.hpp"
#include "platform/crypto/random.hpp"
#include "platform/files/regular_file.hpp"
#include "platform/paths/paths.hpp"

namespace corvane {
namespace {

// The marker is a few hundred bytes; anything far larger is not a marker and is not read whole.
constexpr std::size_t kMarkerMaximumBytes = 64 * 1024;

// The marker's bytes; none when there is no regular file to read (nothing is waited on: a pipe in
// its place is refused as a missing file is) or it is longer than any marker.
std::optional<std::string> readMarkerFile(const std::string& path) {
    const std::optional<files::OpenedRegularFile> file = files::openRegularFile(AT_FDCWD, path, files::FinalLink::followed);
    if (!file) {
        return std::nullopt;
    }
    const int fd = file->fd.get();
    std::string content;
    char buffer[4096];
    bool complete = false;
    while (content.size() <= kMarkerMaximumBytes) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        if (got == 0) {
            complete = true;
            break;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    if (!complete) {
        return std::nullopt;
    }
    return content;
}

// Replaces the file in one step: a fresh temporary file beside it, created 0600 with O_EXCL and
// O_NOFOLLOW (so nothing planted at that name is written through, and the bytes are never
// readable by others), synced, then renamed over the marker. Errors are ignored by the caller.
// The temporary file of a marker write: "." + the marker's name + "." + random hexadecimal + ".tmp".
std::string temporaryMarkerPrefix() { return "." + std::string(requesterCustodyMarkerFileName) + "."; }
constexpr std::string_view kTemporaryMarkerSuffix = ".tmp";

bool writeAtomically(const std::string& directory, const std::string& path, const std::string& bytes) {
    std::string temporary;
    try {
        temporary = paths::joinPath(directory, temporaryMarkerPrefix() + hexEncode(crypto::secureRandomBytes(8)) +
                                                   std::string(kTemporaryMarkerSuffix));
    } catch (const CorvaneError&) {
        return false;
    }
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // The umask may only have taken bits away; the descriptor gets exactly 0600 before the file
    // becomes visible under the marker's name.
    bool written = writeFully(fd, bytes) && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd >= 0) {
        ::fsync(directoryFd);
        ::close(directoryFd);
    }
    return true;
}

// What the marker's bytes decide for the running build `code` of `pid`. Settled when the decision
// rests on the bytes and on a signature evaluation that completed: then the same bytes and the same
// running file always decide the same way. A read that failed or a signature that did not evaluate
// decides "not locked" unsettled, and the next check tries again.
struct MarkerDecision {
    bool locked = false;
    bool settled = false;
};

MarkerDecision markerDecision(const std::string& content, std::int32_t pid, const codesign::StaticCode& code) {
    const auto marker = readJSON(content);
    if (!marker || !marker->is_object()) return {false, true};
    if (textField(*marker, "type") != requesterCustodyMarkerType || intField(*marker, "version") != 1) {
        return {false, true};
    }
    const std::string requirementText = textField(*marker, "designated_requirement");
    const std::string identifier = textField(*marker, "identifier");
    if (requirementText.empty() || identifier.empty()) return {false, true};

    const auto running = runningSigningIdentity(pid);
    if (!running) return {false, false};
    if (textField(*running, "identifier") != identifier) return {false, true};

    const auto requirement = codesign::Requirement::compile(requirementText);
    if (!requirement) return {false, true};
    const codesign::ValidityStatus status = codesign::checkValidity(code, &*requirement);
    return {status != codesign::ValidityStatus::valid,
            status == codesign::ValidityStatus::valid || status == codesign::ValidityStatus::requirementFailed};
}

// The verdicts reached on this process's own build, by the marker's exact bytes (at most
// kMarkerMaximumBytes, compared whole: cheaper than a digest of a few hundred bytes) and the running
// executable's device and inode. The marker is still read at every check; only what
// follows from bytes already decided is remembered, and the running file cannot change while it
// runs (the code-signing layer evaluates it once for the same reason). A marker rewritten and put
// back in turn needs two entries; more only push older ones out.
constexpr std::size_t kOwnBuildVerdictEntries = 4;

struct OwnBuildVerdictKey {
    std::string marker;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto operator<=>(const OwnBuildVerdictKey&) const = default;
};

BoundedCache<OwnBuildVerdictKey, bool>& ownBuildVerdicts() {
    // Never destroyed: pool threads may still read custody while the process exits.
    static auto* verdicts = new BoundedCache<OwnBuildVerdictKey, bool>(kOwnBuildVerdictEntries);
    return *verdicts;
}

}  // namespace

std::string requesterCustodyMarkerURL() {
    return paths::joinPath(paths::applicationSupportDirectory(), std::string(requesterCustodyMarkerFileName));
}

std::size_t removeLeftoverCustodyMarkerWrites() {
    std::size_t removed = 0;
    try {
        const std::string directory = paths::applicationSupportDirectory();
        DIR* entries = ::opendir(directory.c_str());
        if (entries == nullptr) return 0;
        const std::string prefix = temporaryMarkerPrefix();
        while (const dirent* entry = ::readdir(entries)) {
            const std::string_view name(entry->d_name);
            if (name.starts_with(prefix) && name.ends_with(kTemporaryMarkerSuffix) &&
                ::unlinkat(::dirfd(entries), entry->d_name, 0) == 0) {
                ++removed;
            }
        }
        ::closedir(entries);
    } catch (...) {
        // What is left stays for the next start.
    }
    return removed;
}

bool requesterCustodyMarkerPresent() {
    try {
        struct stat status {};
        return ::lstat(requesterCustodyMarkerURL().c_str(), &status) == 0;
    } catch (...) {
        return false;
    }
}

void recordRequesterCustodyMarker() { recordRequesterCustodyMarker(processPath(static_cast<std::int32_t>(::getpid()))); }

void recordRequesterCustodyMarker(const std::string& executablePath) {
    CustodyVerdictMemory::forget();
    try {
        const std::string path = requesterCustodyMarkerURL();
        const std::optional<Json> identity = signingIdentity(resolvedFilePath(executablePath));
        const std::string identifier = identity ? textField(*identity, "identifier") : std::string();
        const std::string requirement = identity ? textField(*identity, "designated_requirement") : std::string();
        if (identifier.empty() || requirement.empty()) {
            ::unlink(path.c_str());
            return;
        }
        const Json marker = {
            {"type", requesterCustodyMarkerType},
            {"version", 1},
            {"identifier", identifier},
            {"team_identifier", textField(*identity, "team_identifier")},
            {"designated_requirement", requirement},
        };
        const std::string bytes = canonicalJSONText(marker);
        if (readMarkerFile(path) == bytes) {
            return;
        }
        const std::string directory = paths::applicationSupportDirectory();
        // A directory that is not a private one of this user gets no marker.
        paths::ensureDirectory(directory, 0700);
        writeAtomically(directory, path, bytes);
    } catch (...) {
        // Recording never fails toward the lifecycle store, which has already succeeded.
    }
}

#ifdef CORVANE_TESTING
namespace {
std::atomic<std::uint64_t> ownBuildLookups{0};
}  // namespace

std::uint64_t custodyOwnBuildLookupsForTesting() { return ownBuildLookups.load(); }
#endif

bool requesterCustodyLockedToPreviousBuild() {
    if (const bool* known = CustodyVerdictMemory::recalled()) return *known;
#ifdef CORVANE_TESTING
    ++ownBuildLookups;
#endif
    const bool locked = requesterCustodyLockedToPreviousBuild(static_cast<std::int32_t>(::getpid()));
    CustodyVerdictMemory::keep(locked);
    return locked;
}

bool requesterCustodyLockedToPreviousBuild(std::int32_t pid) {
    try {
        const auto content = readMarkerFile(requesterCustodyMarkerURL());
        if (!content) return false;
        // The executable the process runs, looked up at every check: one deleted or replaced since
        // the start has no file that vouches for it.
        const auto code = codesign::StaticCode::ofRunningProcess(pid);
        if (!code) return false;
        struct stat running {};
        if (pid != ::getpid() || ::fstat(code->descriptor(), &running) != 0) {
            return markerDecision(*content, pid, *code).locked;
        }
        const OwnBuildVerdictKey key{*content, static_cast<std::uint64_t>(running.st_dev),
                                     static_cast<std::uint64_t>(running.st_ino)};
        if (std::optional<bool> known = ownBuildVerdicts().find(key)) return *known;
        const MarkerDecision decision = markerDecision(*content, pid, *code);
        if (decision.settled) ownBuildVerdicts().insert(key, decision.locked);
        return decision.locked;
    } catch (...) {
        return false;
    }
}

}  // namespace corvane
