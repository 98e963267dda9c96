#include "actuator/runtime/runtime_component_changed.hpp"

#include "actuator/foundation/refusals.hpp"

namespace corvane {

RequesterRuntimeComponentChanged::RequesterRuntimeComponentChanged(std::string file)
    : CorvaneError(requesterLifecycleAuthenticationError()), file_(std::move(file)) {}

std::string requesterRuntimeMeasurementRefusal(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const RequesterRuntimeComponentChanged& changed) {
        return "runtime_component_changed file=" + changed.file();
    } catch (...) {
    }
    return "runtime_measurement_failed";
}

}  // namespace corvane
