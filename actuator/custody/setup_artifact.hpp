#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "actuator/custody/enrollment_bootstrap.hpp"
#include "actuator/foundation/process_identity.hpp"
#include "platform/json/json.hpp"

namespace corvane {

inline constexpr std::string_view kSetupDeviceOwnerReason = "Set up this Mac as a Corvane requester";
inline constexpr std::string_view kDevelopmentRequesterIdentifier = "app.corvane.requester.actuator.dev";

// The Mac admin app's signing identifiers: the two fixed ones always; on a development build of the
// actuator also the local one followed by "." and a suffix of digits, lowercase letters and "-",
// beginning with a digit or a letter.
bool corvaneAllowsMacAdminIdentifier(std::string_view candidate, std::string_view requesterIdentifier,
                                     std::string_view developmentRequesterIdentifier);

// What the ancestor search reads about processes and files; the production readers by default.
struct MacAdminAncestorProbe {
    std::function<std::optional<Json>(std::int32_t)> runningIdentity;
    std::function<std::optional<Json>(const std::string&)> fileIdentity;
    std::function<ProcessSnapshot(std::int32_t)> snapshot;
    std::function<std::int32_t()> ownPid;
    std::function<std::int32_t()> parentPid;
    static MacAdminAncestorProbe system();
};

// True when a verified Mac admin app is the process or one of its ancestors, by its running code
// and by its executable file. Never fails: an unreadable process is no candidate.
bool hasVerifiedMacAdminAncestor(std::optional<std::int32_t> startingAt = std::nullopt,
                                 const MacAdminAncestorProbe& probe = MacAdminAncestorProbe::system());

// The setup artifact check of exact-use preparation: parses the bootstrap, then requires a verified
// Mac admin ancestor for "this_machine" ("CorvaneExactUse" 4) or the device owner's authentication
// otherwise. Returns the unsigned invitation.
Json useVerifyBootstrap(std::string_view artifact, std::int32_t controllerPID,
                        const MacAdminAncestorProbe& probe = MacAdminAncestorProbe::system());

// The same check for the pending lifecycle preparation: the generic lifecycle error without an
// ancestor, the lifecycle prompt otherwise. Returns the whole bootstrap.
CorvaneRequesterEnrollmentBootstrap verifyThisMachineSetupArtifact(
    std::string_view artifact, std::optional<std::int32_t> macAdminAncestorPID,
    const MacAdminAncestorProbe& probe = MacAdminAncestorProbe::system());

}  // namespace corvane
