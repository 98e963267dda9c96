#include "actuator/program/listener_factories.hpp"

#include <memory>

#include "actuator/browser_channel/browser_actuator.hpp"
#include "actuator/browser_channel/browser_actuator_protocol.hpp"
#include "actuator/browser_channel/core_authority.hpp"
#include "actuator/service/intent_endpoint.hpp"

namespace corvane {

RequesterListenerFactories requesterListenerFactories() {
    RequesterListenerFactories factories;
    factories.controller = [](const std::string& configPath, const Json& peer) {
        auto authority = std::make_shared<RequesterCoreAuthority>(
            configPath, peer, requesterProcessCoreChannelServices(), requesterBrowserCheckpoint);
        auto endpoint = std::make_shared<const RequesterIntentEndpoint>(
            requesterIntentForwarding(authority, RequesterAuthorizedIntentHook{}));
        RequesterControllerConnectionObjects objects;
        objects.intentEndpoint = std::const_pointer_cast<RequesterIntentEndpoint>(endpoint);
        objects.coreAuthority = authority;
        objects.interface = requesterControllerInterface(endpoint);
        return objects;
    };
    factories.browserWorker = [](const std::string& configPath, const Json& peer,
                                 const RequesterBrowserExtensionAdmission& admission,
                                 std::shared_ptr<const RequesterBrowserExtensionAdmissionGate> gate) {
        auto actuator = std::make_shared<CorvaneBrowserActuator>(configPath, peer, admission, std::move(gate));
        RequesterBrowserWorkerConnectionObjects objects;
        objects.browserActuator = actuator;
        objects.interface = corvaneBrowserActuatorInterface(actuator);
        // The channel leaves the registry with its connection, and what it held is answered.
        objects.shutdown = [weak = std::weak_ptr<CorvaneBrowserActuator>(actuator)] {
            if (auto live = weak.lock()) live->shutdown();
        };
        return objects;
    };
    return factories;
}

}  // namespace corvane
