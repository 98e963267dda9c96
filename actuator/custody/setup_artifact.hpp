#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "actuator/custody/enrollment_bootstrap.hpp"
#include "actuator/foundation/process_identity.hpp"
#include "platform/json/json.hpp"
#include "platform/process/pinned_process.hpp"

namespace corvane {

inline constexpr std::string_view kSetupDeviceOwnerReason = "Set up this Mac as a Corvane requester";
inline constexpr std::string_view kDevelopmentRequesterIdentifier = "app.corvane.requester.actuator.dev";

// The Mac admin app's signing identifiers: the two fixed ones always; on a development build of the
// actuator also the local one followed by "." and a suffix of digits, lowercase letters and "-",
// beginning with a digit or a letter.
bool corvaneAllowsMacAdminIdentifier(std::string_view candidate, std::string_view requesterIdentifier,
                                     std::string_view developmentRequesterIdentifier);

// What the ancestor search reads about processes and files.
struct MacAdminAncestorProbe {
    std::function<std::optional<Json>(std::int32_t)> runningIdentity;
    // The static signature of the executable file at the path, given only when that file is the
    // one the process runs.
    std::function<std::optional<Json>(std::int32_t pid, const std::string& path)> fileIdentity;
    std::function<ProcessSnapshot(std::int32_t)> snapshot;
    std::function<std::int32_t()> ownPid;
    std::function<std::int32_t()> parentPid;
    // Whether every process read so far is still the one it was when read; a search holds only
    // then.
    std::function<bool()> stillSame;
    // The production readers for one search, which starts at the process `start` pins (without
    // one, at the actuator's parent, pinned now). Parents are followed through pidfds: the probe
    // answers only for processes it pinned, each process's parent is pinned while the process is
    // confirmed to still have it, and an executable file counts only when it is the one that
    // process runs. The probe holds state for one search from one thread.
    static MacAdminAncestorProbe system(const std::optional<process::ProcessPin>& start = std::nullopt);
};

// True when a verified Mac admin app is the process or one of its ancestors, by its running code
// and by its executable file, and every process read is still the same after the reading. Never
// fails: an unreadable process is no candidate.
// The search starts at `startingAt`, else at the probe's parentPid.
bool hasVerifiedMacAdminAncestor(std::optional<std::int32_t> startingAt, const MacAdminAncestorProbe& probe);

// The setup artifact check of exact-use preparation: parses the bootstrap, then requires a verified
// Mac admin ancestor for "this_machine" ("CorvaneExactUse" 4) or the device owner's authentication
// otherwise. Returns the unsigned invitation.
Json useVerifyBootstrap(std::string_view artifact, std::int32_t controllerPID, const MacAdminAncestorProbe& probe);
// The same, searching from the pinned controller with the production probe.
Json useVerifyBootstrap(std::string_view artifact, const process::ProcessPin& controller);

// The same check for the pending lifecycle preparation: the generic lifecycle error without an
// ancestor, the lifecycle prompt otherwise. Returns the whole bootstrap.
CorvaneRequesterEnrollmentBootstrap verifyThisMachineSetupArtifact(std::string_view artifact,
                                                                   std::optional<std::int32_t> macAdminAncestorPID,
                                                                   const MacAdminAncestorProbe& probe);
// The same, searching from the pinned lifecycle client with the production probe.
CorvaneRequesterEnrollmentBootstrap verifyThisMachineSetupArtifact(std::string_view artifact,
                                                                   const process::ProcessPin& lifecycleClient);

}  // namespace corvane
