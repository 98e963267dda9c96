#include "actuator/core_channel/caller_chain.hpp"

#include <limits>
#include <set>

#include "actuator/core_channel/caller_guard.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/signing_identity.hpp"
#include "actuator/runtime/controller_trust.hpp"

namespace corvane {

namespace {

constexpr std::string_view kControllerBasename = "corvane-requester-controller";

// The part of a guard that describes one executable, looked up on its resolved path.
struct ExecutableFacts {
    std::string resolved;
    std::optional<FileIdentity> file;
    std::optional<Json> signing;
};

ExecutableFacts executableFacts(const std::string& path) {
    ExecutableFacts facts;
    facts.resolved = resolvedFilePath(path);
    const std::string& examined = facts.resolved.empty() ? path : facts.resolved;
    facts.file = fileIdentity(examined);
    facts.signing = signingIdentity(examined);
    return facts;
}

Json callerGuardRecord(std::int64_t uid, const std::string& profileId, const ProcessSnapshot& caller,
                       const Json& recordedBridges) {
    ExecutableFacts facts = executableFacts(caller.path);
    const std::string realpath = facts.resolved.empty() ? caller.path : facts.resolved;
    Json guard{
        {"local_uid", uid},
        {"platform", "macos"},
        {"requester_profile_id", profileId},
        {"stable_executable_kind", "executable"},
        {"stable_executable_identity", caller.path},
        {"stable_executable_path", caller.path},
        {"stable_executable_realpath", realpath},
        {"stable_executable_basename", executableBasename(caller.path)},
        {"command_sha256", processArgumentDigest(caller.arguments)},
    };
    if (facts.file) {
        guard["stable_executable_device"] = facts.file->device;
        guard["stable_executable_inode"] = facts.file->inode;
    }
    if (facts.signing) guard["stable_macos_signing_identity"] = *facts.signing;
    if (auto entryPoint = appBundleSigningIdentity(realpath)) {
        guard["stable_macos_entry_point_app_identity"] = *entryPoint;
    }
    if (!recordedBridges.empty()) guard["trusted_corvane_bridge_identities"] = recordedBridges;
    return guard;
}

}  // namespace

CallerChainReader CallerChainReader::system() {
    return CallerChainReader{[](std::int32_t pid) { return processSnapshot(pid); }};
}

std::optional<Json> observedCallerGuard(const Json& peer, const std::string& profileId, const Json& guardPayload,
                                        bool allowEnrollmentBridgeHop, const CallerChainReader& reader) {
    std::optional<std::int64_t> uid = intField(peer, "uid");
    std::optional<std::int64_t> peerPid = intField(peer, "pid");
    if (!uid || !peerPid || *peerPid <= 1 || *peerPid > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    std::set<std::int32_t> visited;
    Json recordedBridges = Json::array();
    bool enrollmentHopUsed = false;
    auto current = static_cast<std::int32_t>(*peerPid);
    // Every step marks a new pid, so the walk ends at the latest when the pids run out.
    while (true) {
        if (current < 2 || !visited.insert(current).second) return std::nullopt;
        ProcessSnapshot snapshot = reader.snapshot(current);
        const std::string basename = executableBasename(snapshot.path);
        if (snapshot.path.empty() || basename.empty()) return std::nullopt;

        const bool enrollmentCandidate = allowEnrollmentBridgeHop && !enrollmentHopUsed &&
                                         looksLikeCorvaneProcess(snapshot.path, snapshot.arguments) &&
                                         basename != kControllerBasename;
        if (current == *peerPid && basename == kControllerBasename && snapshot.parentPid &&
            requesterControllerCodeSignatureIsTrusted(snapshot.path)) {
            current = *snapshot.parentPid;
            continue;
        }
        const bool hop = enrollmentCandidate ||
                         verifiedCorvaneBridgeHopMatches(snapshot.path, current, snapshot.arguments, guardPayload, reader);
        if (hop && snapshot.parentPid) {
            if (enrollmentCandidate) {
                enrollmentHopUsed = true;
                std::optional<Json> bridge = exactBridgeIdentity(snapshot.path, current, reader);
                if (!bridge) return std::nullopt;
                recordedBridges.push_back(std::move(*bridge));
            }
            current = *snapshot.parentPid;
            continue;
        }
        return callerGuardRecord(*uid, profileId, snapshot, recordedBridges);
    }
}

std::optional<Json> exactBridgeIdentity(const std::string& path, std::int32_t pid, const CallerChainReader& reader) {
    const std::string resolved = resolvedFilePath(path);
    if (resolved.empty()) return std::nullopt;
    std::optional<FileIdentity> file = fileIdentity(resolved);
    if (!file) return std::nullopt;
    std::optional<Json> onDisk = signingIdentity(resolved);
    std::optional<Json> running = runningSigningIdentity(pid);
    if (!onDisk || !running) return std::nullopt;
    const std::string cdhash = textField(*onDisk, "cdhash");
    if (textField(*onDisk, "identifier") != textField(*running, "identifier") ||
        textField(*onDisk, "team_identifier") != textField(*running, "team_identifier") || cdhash.empty() ||
        cdhash != textField(*running, "cdhash")) {
        return std::nullopt;
    }
    if (!signingIdentityMatches(*onDisk, *onDisk)) return std::nullopt;
    return Json{
        {"stable_executable_realpath", resolved},
        {"stable_executable_device", file->device},
        {"stable_executable_inode", file->inode},
        {"command_sha256", processArgumentDigest(reader.snapshot(pid).arguments)},
        {"stable_macos_signing_identity", *onDisk},
    };
}

bool bridgeIdentityMatches(const std::string& path, std::int32_t pid, const Json& guardPayload,
                           const CallerChainReader& reader) {
    const Json trusted = trustedBridgeIdentities(guardPayload);
    if (trusted.empty()) return false;
    std::optional<Json> identity = exactBridgeIdentity(path, pid, reader);
    if (!identity) return false;
    for (const Json& expected : trusted) {
        if (strongExecutableGuardMatches(expected, *identity)) return true;
    }
    return false;
}

bool verifiedCorvaneBridgeHopMatches(const std::string& path, std::int32_t pid,
                                     const std::vector<std::string>& arguments, const Json& guardPayload,
                                     const CallerChainReader& reader) {
    return looksLikeCorvaneProcess(path, arguments) && bridgeIdentityMatches(path, pid, guardPayload, reader);
}

}  // namespace corvane
