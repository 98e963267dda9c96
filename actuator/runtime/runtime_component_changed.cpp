/*
 * Turns a failed measurement's exception into its one-line refusal reason, telling a changed
 * component from other failures by the exception's type.
 */
#include "actuator/runtime/runtime_component_changed.hpp"

#include "actuator/foundation/refusals.hpp"

namespace corvane {

RequesterRuntimeComponentChanged::RequesterRuntimeComponentChanged(std::string file)
    : CorvaneError(requesterLifecycleAuthenticationError()), file_(std::move(file)) {}

std::string requesterRuntimeComponentChangedRefusal(std::string_view file) {
    return "runtime_component_changed file=" + std::string(file);
}

std::string requesterRuntimeMeasurementRefusal(const std::exception_ptr& failure) {
    try {
        // A null pointer rethrows nothing, so it falls through to the generic reason below.
        if (failure) std::rethrow_exception(failure);
    } catch (const RequesterRuntimeComponentChanged& changed) {
        return requesterRuntimeComponentChangedRefusal(changed.file());
    } catch (...) {
    }
    return "runtime_measurement_failed";
}

}  // namespace corvane
