/*
 * Builds the two factories that make the objects behind one peer connection, a controller's or a
 * browser worker's. A controller gets a core authority, two actuators and an intent endpoint,
 * whose forwarding is also given a hook that starts both actuators. A browser worker gets a single
 * actuator and a shutdown hook. The returned record holds these objects strongly while the hooks
 * reach the actuators weakly, so a hook never prolongs an actuator's life.
 */
#include "actuator/program/listener_factories.hpp"

#include <memory>

#include "actuator/browser_channel/browser_actuator.hpp"
#include "actuator/browser_channel/browser_actuator_protocol.hpp"
#include "actuator/browser_channel/channel_registry.hpp"
#include "actuator/browser_channel/codex_browser_actuator.hpp"
#include "actuator/browser_channel/core_authority.hpp"
#include "actuator/browser_channel/native_action_actuator.hpp"
#include "actuator/service/intent_endpoint.hpp"

namespace corvane {

RequesterListenerFactories requesterListenerFactories() {
    RequesterListenerFactories factories;
    factories.controller = [](const std::string& configPath, const PeerIdentity& peer) {
        auto authority = std::make_shared<RequesterCoreAuthority>(
            configPath, peer, requesterProcessCoreChannelServices(), requesterBrowserCheckpoint);
        auto codex = std::make_shared<CorvaneCodexBrowserActuator>(configPath, peer);
        auto native = std::make_shared<CorvaneNativeActionActuator>(configPath, peer);
        // The delegate's lists own the pollers; the hook only reaches them while the connection
        // lives, so dropping them when the controller goes stops the polling.
        auto startPollers = [codex = std::weak_ptr<CorvaneCodexBrowserActuator>(codex),
                             native = std::weak_ptr<CorvaneNativeActionActuator>(native)](
                                const std::string& profileID, const std::string& actorID) {
            // Each lock keeps its actuator alive for the length of the call; one already gone is
            // skipped and the other is still started.
            if (auto poller = codex.lock()) poller->start(profileID, actorID);
            if (auto poller = native.lock()) poller->start(profileID, actorID);
        };
        auto endpoint =
            std::make_shared<const RequesterIntentEndpoint>(requesterIntentForwarding(authority, startPollers));
        RequesterControllerConnectionObjects objects;
        // The cast only drops const to fit the field: the record and the interface below share
        // this one endpoint.
        objects.intentEndpoint = std::const_pointer_cast<RequesterIntentEndpoint>(endpoint);
        objects.coreAuthority = authority;
        objects.codexBrowserActuator = codex;
        objects.nativeActionActuator = native;
        objects.interface = requesterControllerInterface(endpoint);
        return objects;
    };
    factories.browserWorker = [](const std::string& configPath, const PeerIdentity& peer,
                                 const RequesterBrowserExtensionAdmission& admission,
                                 std::shared_ptr<const RequesterBrowserExtensionAdmissionGate> gate) {
        auto actuator = std::make_shared<CorvaneBrowserActuator>(configPath, peer, admission, std::move(gate));
        RequesterBrowserWorkerConnectionObjects objects;
        objects.browserActuator = actuator;
        objects.interface = corvaneBrowserActuatorInterface(actuator);
        // The channel leaves the registry with its connection, and what it held is answered.
        objects.shutdown = [weak = std::weak_ptr<CorvaneBrowserActuator>(actuator)] {
            // Once the actuator is gone the lock gives null and the hook does nothing, so it may
            // run late.
            if (auto live = weak.lock()) live->shutdown();
        };
        return objects;
    };
    return factories;
}

}  // namespace corvane
