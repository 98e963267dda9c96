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

// The error an erase throws for a failed stage, and the stage read back from an error (none for
// any other error).
CorvaneError requesterResetError(RequesterResetFailure failure);
std::optional<RequesterResetFailure> requesterResetFailure(const std::exception& error);

}  // namespace corvane
