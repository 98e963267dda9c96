/*
 * Checks a setup artifact and who presents it, once for exact-use preparation and once for pending
 * lifecycle preparation. Both parse the bootstrap against the present time, then branch on the
 * invitation's setup mode: "this_machine" needs a Mac admin app at or above the starting process,
 * while other modes need the device owner's authentication. The ancestor search climbs from parent
 * to parent through a probe's functions. In the system probe these share one map of pinned
 * processes, so a process's snapshot must be taken before its parent can be examined.
 */
#include "actuator/custody/setup_artifact.hpp"

#include <unistd.h>

#include <map>
#include <memory>
#include <set>

#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "actuator/foundation/signing_identity.hpp"
#include "platform/clock/clock.hpp"

namespace corvane {

namespace {

// The longest invitation the exact-use side accepts: the same ten minutes as a pending lifecycle.
constexpr std::int64_t kExactUseSetupArtifactMaximumLifetimeMillis = 600000;

constexpr std::string_view kLocalMacAdminIdentifier = "app.corvane.macadmin.local";
constexpr std::string_view kMacAdminIdentifier = "app.corvane.macadmin.app";

// The running code and the file on disk must name the same identifier and the same team, and the
// file's designated requirement must name that identifier too. An empty cdhash rejects the process
// even when the names match.
bool isMacAdminProcess(const Json& running, const Json& file, const std::string& requesterIdentifier) {
    std::string identifier = textField(running, "identifier");
    return corvaneAllowsMacAdminIdentifier(identifier, requesterIdentifier, kDevelopmentRequesterIdentifier) &&
           textField(running, "team_identifier") == corvaneRequesterTeamIdentifier &&
           !textField(running, "cdhash").empty() && textField(file, "identifier") == identifier &&
           textField(file, "team_identifier") == corvaneRequesterTeamIdentifier &&
           designatedRequirementNamesIdentifierAndAnchor(textField(file, "designated_requirement"), identifier);
}

// Invitations are checked against the time of each call, in whole milliseconds.
std::int64_t nowEpochMs() { return currentClock().wallMilliseconds(); }

bool setupModeNeedsAncestor(const Json& invitation) { return textField(invitation, "setup_mode") == "this_machine"; }

}  // namespace

bool corvaneAllowsMacAdminIdentifier(std::string_view candidate, std::string_view requesterIdentifier,
                                     std::string_view developmentRequesterIdentifier) {
    if (candidate == kLocalMacAdminIdentifier || candidate == kMacAdminIdentifier) return true;
    // Suffixed identifiers count only when the requester itself is the development build;
    // otherwise just the two exact names above pass.
    if (requesterIdentifier != developmentRequesterIdentifier) return false;
    std::string prefix = std::string(kLocalMacAdminIdentifier) + ".";
    if (!candidate.starts_with(prefix)) return false;
    std::string_view suffix = candidate.substr(prefix.size());
    if (suffix.empty()) return false;
    auto digitOrLower = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); };
    // The first character is held to a stricter rule than the rest: a suffix of "a-1" passes,
    // while "-a" fails here and "aB" fails in the loop below.
    if (!digitOrLower(suffix.front())) return false;
    for (char c : suffix) {
        if (!digitOrLower(c) && c != '-') return false;
    }
    return true;
}

// The map is held by shared pointer because the returned functions outlive this call and must see
// each other's pins.
MacAdminAncestorProbe MacAdminAncestorProbe::system(const std::optional<process::ProcessPin>& start) {
    // The processes this search pinned, by pid; it starts with the first one.
    auto pinned = std::make_shared<std::map<std::int32_t, process::PinnedProcess>>();
    // When pinning fails the map stays empty, so the first pid gets an empty snapshot and no file
    // identity, and the search finds nothing.
    std::optional<process::PinnedProcess> first =
        start ? process::PinnedProcess::repin(*start) : process::PinnedProcess::pin(getppid());
    const std::int32_t firstPid = start ? start->pid : static_cast<std::int32_t>(getppid());
    if (first) pinned->emplace(firstPid, *first);
    auto find = [pinned](std::int32_t pid) -> const process::PinnedProcess* {
        auto found = pinned->find(pid);
        return found == pinned->end() ? nullptr : &found->second;
    };
    return MacAdminAncestorProbe{
        [](std::int32_t pid) { return runningSigningIdentity(pid); },
        [find](std::int32_t pid, const std::string& path) -> std::optional<Json> {
            const process::PinnedProcess* process = find(pid);
            // A pid this search did not pin has no file identity, so it can never match.
            if (!process) return std::nullopt;
            return signingIdentityOfFile(path, *process);
        },
        [pinned, find](std::int32_t pid) {
            const process::PinnedProcess* process = find(pid);
            if (!process) return ProcessSnapshot{};
            ProcessSnapshot read = processSnapshot(pid);
            std::optional<process::PinnedProcess> parent = process->parent();
            // The parent pid read through the bare pid is dropped; only a parent reached from the
            // pinned process is reported, and it is pinned before the search moves to it.
            read.parentPid = std::nullopt;
            if (parent) {
                read.parentPid = static_cast<std::int32_t>(parent->pid());
                pinned->insert_or_assign(*read.parentPid, *parent);
            }
            return read;
        },
        [] { return static_cast<std::int32_t>(getpid()); },
        [firstPid] { return firstPid; },
        [pinned] {
            // Covers the whole chain, not just the match: one changed process between the start
            // and the app voids the result.
            for (const auto& [pid, process] : *pinned) {
                if (!process.isStillSame()) return false;
            }
            return true;
        },
    };
}

bool hasVerifiedMacAdminAncestor(std::optional<std::int32_t> startingAt, const MacAdminAncestorProbe& probe) {
    // Stays empty when our own identity is unreadable or of another team; it then differs from the
    // development identifier, so suffixed admin identifiers are refused.
    std::string requesterIdentifier;
    if (std::optional<Json> own = probe.runningIdentity(probe.ownPid());
        own && textField(*own, "team_identifier") == corvaneRequesterTeamIdentifier) {
        requesterIdentifier = textField(*own, "identifier");
    }
    std::set<std::int32_t> visited;
    std::int32_t pid = startingAt.value_or(probe.parentPid());
    // Ids 0 and 1 are never examined, and a repeated id (a cycle of parents) ends the search.
    while (pid >= 2 && visited.insert(pid).second) {
        // The snapshot comes first: it gives the path for the file check and pins the parent for
        // the next round. If pid 500 is no match and its parent is 420, then 420 is examined next;
        // a parent of 1 ends the loop with false.
        ProcessSnapshot snapshot = probe.snapshot(pid);
        std::optional<Json> running = probe.runningIdentity(pid);
        std::optional<Json> file = probe.fileIdentity(pid, resolvedFilePath(snapshot.path));
        // What was read through the pids holds only while they name the processes read.
        if (running && file && isMacAdminProcess(*running, *file, requesterIdentifier)) return probe.stillSame();
        // Without a known parent the chain cannot be followed further, which counts as no
        // ancestor.
        if (!snapshot.parentPid) return false;
        pid = *snapshot.parentPid;
    }
    return false;
}

Json useVerifyBootstrap(std::string_view artifact, std::int32_t controllerPID, const MacAdminAncestorProbe& probe) {
    CorvaneRequesterEnrollmentBootstrap bootstrap = corvaneParseRequesterEnrollmentBootstrap(
        artifact, nowEpochMs(), exactUseClockSkew, kExactUseSetupArtifactMaximumLifetimeMillis);
    // The artifact is parsed before this branch, so one that the parser rejects by throwing never
    // raises a prompt.
    if (setupModeNeedsAncestor(bootstrap.invitation)) {
        if (!hasVerifiedMacAdminAncestor(controllerPID, probe)) throw exactUseError(CorvaneExactUseError::setupAncestorMissing);
    } else {
        useAuthenticateDeviceOwner(std::string(kSetupDeviceOwnerReason));
    }
    return bootstrap.invitation;
}

Json useVerifyBootstrap(std::string_view artifact, const process::ProcessPin& controller) {
    // The pid and the probe must come from the same pin, since the probe knows only that process
    // at first.
    return useVerifyBootstrap(artifact, controller.pid, MacAdminAncestorProbe::system(controller));
}

CorvaneRequesterEnrollmentBootstrap verifyThisMachineSetupArtifact(std::string_view artifact,
                                                                   std::optional<std::int32_t> macAdminAncestorPID,
                                                                   const MacAdminAncestorProbe& probe) {
    // Same parser as the exact-use check, but with the lifecycle's own clock skew and maximum
    // lifetime.
    CorvaneRequesterEnrollmentBootstrap bootstrap = corvaneParseRequesterEnrollmentBootstrap(
        artifact, nowEpochMs(), boundaryOperationMaxClockSkewMillis, setupLifecyclePendingMaxAgeMillis);
    if (setupModeNeedsAncestor(bootstrap.invitation)) {
        // A missing pid is refused here; passed on as empty, it would make the search fall back to
        // the probe's parent pid.
        if (!macAdminAncestorPID || !hasVerifiedMacAdminAncestor(*macAdminAncestorPID, probe)) {
            throw requesterLifecycleAuthenticationError();
        }
    } else {
        // The authenticated context stands for nothing later: it is released at once.
        requesterDeviceOwnerAuthenticationContext(std::string(kSetupDeviceOwnerReason)).reset();
    }
    return bootstrap;
}

CorvaneRequesterEnrollmentBootstrap verifyThisMachineSetupArtifact(std::string_view artifact,
                                                                   const process::ProcessPin& lifecycleClient) {
    return verifyThisMachineSetupArtifact(artifact, lifecycleClient.pid, MacAdminAncestorProbe::system(lifecycleClient));
}

}  // namespace corvane
