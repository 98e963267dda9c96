#pragma once

#include <cstdint>

#include "platform/corvane_error.hpp"

namespace corvane {

inline constexpr const char* kBrowserActuatorErrorDomain = "CorvaneBrowserActuator";

// Every code of the "CorvaneBrowserActuator" domain, named once. None carries user information;
// the browser actuator service and the delivery-job pollers turn them into their own refusals.
enum class CorvaneBrowserActuatorError : std::int64_t {
    // A written-back package that does not fit the job's writeback plan, the vault-key certificate
    // or the active lifecycle record, or no active lifecycle record to sign its revision under.
    writebackBodyRefused = 45,
    // A delivery job whose record as taken could not be written: it is not run, since a crash
    // while it ran would leave no trace of it.
    deliveryJobNotRecorded = 46,
};

inline CorvaneError browserActuatorError(CorvaneBrowserActuatorError code) {
    return CorvaneError(kBrowserActuatorErrorDomain, static_cast<std::int64_t>(code));
}

inline bool isBrowserActuatorError(const CorvaneError& error, CorvaneBrowserActuatorError code) {
    return error.is(kBrowserActuatorErrorDomain, static_cast<std::int64_t>(code));
}

}  // namespace corvane
