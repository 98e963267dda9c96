#include <cstdio>
#include <cstdlib>

#include "actuator/browser_channel/interrupted_delivery_jobs.hpp"
#include "actuator/program/actuator_entry.hpp"
#include "actuator/program/listener_factories.hpp"
#include "actuator/service/actuator_service.hpp"
#include "actuator/service/maintenance_reset.hpp"
#include "actuator/service/maintenance_runtime.hpp"

namespace corvane {

RequesterActuatorModes requesterActuatorDefaultModes() {
    return RequesterActuatorModes{
        .runService =
            [](const std::string& configPath) -> int {
                // The jobs an earlier run cut off are reported beside the listener, which does not
                // wait for the core.
                const int status = runRequesterActuatorXPC(configPath, requesterListenerFactories(), [configPath] {
                    requesterAcknowledgeInterruptedDeliveryJobs(configPath);
                });
                // When the listener has stopped, a request may still be waiting on the core on a
                // thread of the service's queues. The process ends here without the exit handlers,
                // so OpenSSL's cleanup and the static destructors never run beneath that thread.
                std::fflush(nullptr);
                std::_Exit(status);
            },
        .eraseCustody = eraseRequesterSecureEnclaveState,
        .rebindRuntime = requesterRebindRuntimeSuccession,
        .runtimePinStatus = requesterRuntimePinStatus,
        .confirmAbsence = confirmRequesterSecureEnclaveStateAbsent,
    };
}

}  // namespace corvane
