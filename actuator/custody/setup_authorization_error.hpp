#pragma once

#include <string_view>

#include "platform/corvane_error.hpp"

namespace corvane {

// Logs the reason at stage "machine_setup_not_authorized" and returns the generic lifecycle
// error, which is what the caller throws: the reason stays in the log.
CorvaneError requesterSetupAuthorizationError(std::string_view reasonCode);

}  // namespace corvane
