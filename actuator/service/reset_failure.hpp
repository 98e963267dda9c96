#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/corvane_error.hpp"

namespace corvane {

// The stage at which an erase of custody stopped.
enum class RequesterResetFailure {
    deviceOwnerAuthentication,
    exactUseReset,
    machineIdentityCleanup,
    lifecycleReset,
};

std::string_view reasonCode(RequesterResetFailure failure);

// The codes of the "CorvaneRequesterResetFailure" domain are the failures' own values, and this
// one: a deviceOwnerAuthentication failure where the device owner cannot be asked on this system at
// all (polkit or an agent to show its prompt is not reachable), which running the reset again
// cannot mend.
inline constexpr std::int64_t kDeviceOwnerUnaskableCode = 16;

// The error an erase throws for a failed stage, and the stage read back from an error (none for
// any other error).
CorvaneError requesterResetError(RequesterResetFailure failure);
std::optional<RequesterResetFailure> requesterResetFailure(const std::exception& error);

// The error of an erase that cannot ask the device owner, with the authentication service's
// reason, and that reason read back from an error (none for any other error).
CorvaneError deviceOwnerUnaskableError(const std::string& why);
std::optional<std::string> deviceOwnerUnaskableReason(const std::exception& error);

}  // namespace corvane
