#include "actuator/program/actuator_entry.hpp"
#include "actuator/program/listener_factories.hpp"
#include "actuator/service/actuator_service.hpp"
#include "actuator/service/maintenance_reset.hpp"
#include "actuator/service/maintenance_runtime.hpp"

namespace corvane {

RequesterActuatorModes requesterActuatorDefaultModes() {
    return RequesterActuatorModes{
        .runService =
            [](const std::string& configPath) {
                return runRequesterActuatorXPC(configPath, requesterListenerFactories());
            },
        .eraseCustody = eraseRequesterSecureEnclaveState,
        .rebindRuntime = requesterRebindRuntimeSuccession,
        .runtimePinState = requesterRuntimePinState,
        .confirmAbsence = confirmRequesterSecureEnclaveStateAbsent,
    };
}

}  // namespace corvane
