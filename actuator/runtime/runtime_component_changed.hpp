#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/corvane_error.hpp"

namespace corvane {

// A pinned component whose bytes or signature no longer match what the receipt says. It is the
// same lifecycle authentication failure as every other measurement refusal (callers that catch
// CorvaneError see nothing new), and it names the file, so that the one line a refusal logs says
// which file changed.
class RequesterRuntimeComponentChanged : public CorvaneError {
public:
    explicit RequesterRuntimeComponentChanged(std::string file);
    const std::string& file() const noexcept { return file_; }

private:
    std::string file_;
};

// The refusal reason for a pinned component `file` found changed: "runtime_component_changed
// file=<file>". Whoever finds one (the measurement, the controller's signature check) gives it in
// this one form, so the log reads alike whichever check saw the change first.
std::string requesterRuntimeComponentChangedRefusal(std::string_view file);

// Why a peer could not be checked against the running build because measuring it failed: the
// changed file's name where a component changed, else "runtime_measurement_failed" (a pinned file
// went, the receipt no longer verifies). The one place that names that reason.
std::string requesterRuntimeMeasurementRefusal(const std::exception_ptr& failure);

}  // namespace corvane
