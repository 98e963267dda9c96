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

// The executable of one process of the walk, looked up on its resolved path, which must name the
// very file the process runs: a path read from /proc/<pid>/exe can be renamed over before it is
// examined, and then everything read by path would describe another program.
struct ExecutableFacts {
    std::string resolved;
    FileIdentity file;
    process::PinnedProcess process;
};

std::optional<ExecutableFacts> executableFacts(const std::string& path, const process::PinnedProcess& process) {
    std::string resolved = resolvedFilePath(path);
    if (resolved.empty()) return std::nullopt;
    std::optional<FileIdentity> file = fileIdentity(resolved);
    if (!file || *file != process.executable()) return std::nullopt;
    return ExecutableFacts{std::move(resolved), *file, process};
}

Json callerGuardRecord(std::int64_t uid, const std::string& profileId, const ProcessSnapshot& caller,
                                      const ExecutableFacts& facts, const Json& recordedBridges) {
    Json guard{
        {"local_uid", uid},
        {"platform", "macos"},
        {"requester_profile_id", profileId},
        {"stable_executable_kind", "executable"},
        {"stable_executable_identity", caller.path},
        {"stable_executable_path", caller.path},
        {"stable_executable_realpath", facts.resolved},
        {"stable_executable_basename", executableBasename(caller.path)},
        {"command_sha256", processArgumentDigest(caller.arguments)},
        {"stable_executable_device", facts.file.device},
        {"stable_executable_inode", facts.file.inode},
    };
    // Read through a descriptor checked to be that same file. A rename in between leaves the
    // guard without a signature, which only narrows what it admits.
    if (auto signing = signingIdentityOfFile(facts.resolved, facts.process)) {
        guard["stable_macos_signing_identity"] = *signing;
    }
    if (auto sha256 = fileContentSHA256(facts.resolved, facts.process)) guard["stable_executable_sha256"] = *sha256;
    if (auto entryPoint = appBundleSigningIdentity(facts.resolved)) {
        guard["stable_macos_entry_point_app_identity"] = *entryPoint;
    }
    if (!recordedBridges.empty()) guard["trusted_corvane_bridge_identities"] = recordedBridges;
    return guard;
}

bool bridgeIdentityMatches(const std::string& path, const process::PinnedProcess& process, const Json& guardPayload,
                           const CallerChainReader& reader) {
    const Json trusted = trustedBridgeIdentities(guardPayload);
    if (trusted.empty()) return false;
    std::optional<Json> identity = exactBridgeIdentity(path, process, reader);
    if (!identity) return false;
    for (const Json& expected : trusted) {
        if (strongExecutableGuardMatches(expected, *identity)) return true;
    }
    return false;
}

// A bridge hop the payload vouches for: a process that looks like one of the system's, whose exact
// identity (read through its pin) is one of the payload's trusted bridge identities.
bool verifiedCorvaneBridgeHopMatches(const std::string& path, const process::PinnedProcess& process,
                                     const std::vector<std::string>& arguments, const Json& guardPayload,
                                     const CallerChainReader& reader) {
    return looksLikeCorvaneProcess(path, arguments) && bridgeIdentityMatches(path, process, guardPayload, reader);
}

// The peer itself may be our own controller, signed as we trust it: the walk goes on to its parent.
bool isTrustedController(const std::string& basename, const ExecutableFacts& facts) {
    if (basename != kControllerBasename) return false;
    std::optional<Json> signing = signingIdentityOfFile(facts.resolved, facts.process);
    return signing && requesterControllerSigningIdentityIsTrusted(*signing);
}

// Every process the walk read, confirmed again at its end: what was read about a pid holds only
// if the pid still names the process pinned before the reading.
std::optional<Json> confirmedUnchanged(const std::vector<process::PinnedProcess>& examined, Json guard) {
    for (const process::PinnedProcess& process : examined) {
        if (!process.isStillSame()) return std::nullopt;
    }
    return guard;
}

}  // namespace

CallerChainReader CallerChainReader::system() {
    return CallerChainReader{
        // Every process of the walk is pinned before it is read, and the pin read its stat: the
        // snapshot leaves it alone. A process that ended after its pin is refused by the walk's
        // closing confirmation, whatever its snapshot read.
        [](std::int32_t pid) { return processPathAndArguments(pid); },
        [](const process::PinnedProcess& child) { return child.parent(); },
    };
}

std::optional<Json> observedCallerGuard(const PeerIdentity& peer, const std::string& profileId,
                                        const Json& guardPayload, bool allowEnrollmentBridgeHop,
                                        const CallerChainReader& reader) {
    const std::optional<process::ProcessPin>& pin = peer.pin;
    if (!pin || pin->pid <= 1) return std::nullopt;
    // The peer as it was pinned when it was accepted: the same process, running the same
    // program; a peer that exec'd since is not the peer the identity describes.
    std::optional<process::PinnedProcess> current = process::PinnedProcess::repin(*pin);
    if (!current) return std::nullopt;
    std::vector<process::PinnedProcess> examined;
    std::set<std::int32_t> visited;
    Json recordedBridges = Json::array();
    bool enrollmentHopUsed = false;
    // Every step marks a new pid, so the walk ends at the latest when the pids run out.
    while (true) {
        const auto pid = static_cast<std::int32_t>(current->pid());
        if (pid < 2 || !visited.insert(pid).second) return std::nullopt;
        examined.push_back(*current);
        ProcessSnapshot snapshot = reader.snapshot(pid);
        const std::string basename = executableBasename(snapshot.path);
        if (snapshot.path.empty() || basename.empty()) return std::nullopt;
        std::optional<ExecutableFacts> facts = executableFacts(snapshot.path, *current);
        if (!facts) return std::nullopt;

        const bool enrollmentCandidate = allowEnrollmentBridgeHop && !enrollmentHopUsed &&
                                         looksLikeCorvaneProcess(snapshot.path, snapshot.arguments) &&
                                         basename != kControllerBasename;
        if (pid == pin->pid && isTrustedController(basename, *facts)) {
            current = reader.parent(*current);
            if (!current) return std::nullopt;
            continue;
        }
        const bool hop = enrollmentCandidate || verifiedCorvaneBridgeHopMatches(snapshot.path, *current,
                                                                                snapshot.arguments, guardPayload, reader);
        if (hop) {
            std::optional<process::PinnedProcess> parent = reader.parent(*current);
            if (parent) {
                if (enrollmentCandidate) {
                    enrollmentHopUsed = true;
                    std::optional<Json> bridge = exactBridgeIdentity(snapshot.path, *current, reader);
                    if (!bridge) return std::nullopt;
                    recordedBridges.push_back(std::move(*bridge));
                }
                current = std::move(parent);
                continue;
            }
        }
        return confirmedUnchanged(examined, callerGuardRecord(peer.uid, profileId, snapshot, *facts, recordedBridges));
    }
}

std::optional<Json> exactBridgeIdentity(const std::string& path, const process::PinnedProcess& process,
                                        const CallerChainReader& reader) {
    std::optional<ExecutableFacts> facts = executableFacts(path, process);
    if (!facts) return std::nullopt;
    std::optional<Json> onDisk = signingIdentityOfFile(facts->resolved, facts->process);
    std::optional<Json> running = runningSigningIdentity(static_cast<std::int32_t>(process.pid()));
    if (!onDisk || !running) return std::nullopt;
    const std::string cdhash = textField(*onDisk, "cdhash");
    if (textField(*onDisk, "identifier") != textField(*running, "identifier") ||
        textField(*onDisk, "team_identifier") != textField(*running, "team_identifier") || cdhash.empty() ||
        cdhash != textField(*running, "cdhash")) {
        return std::nullopt;
    }
    if (!signingIdentityMatches(*onDisk, *onDisk)) return std::nullopt;
    Json identity{
        {"stable_executable_realpath", facts->resolved},
        {"stable_executable_device", facts->file.device},
        {"stable_executable_inode", facts->file.inode},
        {"command_sha256", processArgumentDigest(reader.snapshot(static_cast<std::int32_t>(process.pid())).arguments)},
        {"stable_macos_signing_identity", *onDisk},
    };
    // The running code and the arguments were read through the pid: they are this process's only
    // if it is still the one pinned.
    if (!process.isStillSame()) return std::nullopt;
    return identity;
}

}  // namespace corvane
