#pragma once

// The listener's delegate, alive for the whole service. For each new connection it runs the three
// peer checks (lifecycle client, trusted controller, admitted browser worker), exports the objects
// of the first kind that fits, keeps them in per-kind lists until the connection is invalidated,
// and refuses every other peer before anything is exported, logging one line with the reason
// ("stage=browser_not_admitted check=peer_connection_refused reason=…"). A peer it accepts leaves
// no line at all.
//
// Thread contract: acceptances run at once on the connections' own threads and invalidation
// handlers on the connections' executors; each list has its own lock, held only to change or read
// the list, never while a check, a factory or an object's shutdown runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/runtime/admission_measurement.hpp"
#include "actuator/runtime/browser_worker_admission.hpp"
#include "actuator/runtime/extension_admission.hpp"
#include "actuator/runtime/peer_trust.hpp"
#include "platform/json/json.hpp"
#include "platform/process/pinned_process.hpp"
#include "platform/xpc/exported_interface.hpp"
#include "platform/xpc/listener.hpp"

namespace corvane {

// Objects kept alive for as long as their connection lives, one list per kind.
class RetainedObjects {
public:
    void retain(std::shared_ptr<void> object);
    // Removes every element that is this very object.
    void release(const std::shared_ptr<void>& object);
    std::size_t count() const;

private:
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<void>> objects_;
};

// What a trusted controller's connection gets: the intent endpoint it talks to, with the core
// authority and both delivery-job pollers behind it, and the interface that exports the endpoint.
struct RequesterControllerConnectionObjects {
    std::shared_ptr<void> intentEndpoint;
    std::shared_ptr<void> coreAuthority;
    std::shared_ptr<void> codexBrowserActuator;
    std::shared_ptr<void> nativeActionActuator;
    xpc::ExportedInterface interface;
};
// Makes them for one connection from the configuration path and the connection's peer identity.
using RequesterControllerObjectsFactory =
    std::function<RequesterControllerConnectionObjects(const std::string& configPath, const PeerIdentity& peer)>;

// What an admitted browser worker's connection gets: its browser actuator service, the interface
// that exports it, and the shutdown that ends its browser channel when the connection goes.
struct RequesterBrowserWorkerConnectionObjects {
    std::shared_ptr<void> browserActuator;
    xpc::ExportedInterface interface;
    std::function<void()> shutdown;
};
// Made from the configuration path, the peer identity, the admission of the connection and its gate,
// which re-runs the whole admission of this same peer at every protected use.
using RequesterBrowserWorkerObjectsFactory = std::function<RequesterBrowserWorkerConnectionObjects(
    const std::string& configPath, const PeerIdentity& peer, const RequesterBrowserExtensionAdmission& admission,
    std::shared_ptr<const RequesterBrowserExtensionAdmissionGate> gate)>;

// The three peer checks over a peer's executable path and pid, each with the reason of its refusal.
// The controller and lifecycle-client checks of one connection read one measurement of the running
// build, taken by `measureRuntime` when the first of them needs it. The browser-worker admission
// logs nothing here: a peer admitted as something is logged for nothing it is not. The service
// uses the real checks; tests may hand in their own.
struct RequesterPeerChecks {
    using PeerCheck = std::function<RequesterPeerVerdict(const std::string& path, std::int32_t pid,
                                                         RequesterAdmissionMeasurement& measurement)>;
    std::function<RequesterMeasuredRuntime()> measureRuntime;
    PeerCheck controllerTrusted;
    std::function<RequesterBrowserWorkerAdmissionVerdict(const std::string& path, std::int32_t pid)>
        browserWorkerAdmission;
    PeerCheck lifecycleClientTrusted;
    static RequesterPeerChecks system();
};

// The objects a kind of peer gets, handed in by the program: a kind without a factory is refused.
// The lifecycle service is made by the delegate itself.
struct RequesterListenerFactories {
    RequesterControllerObjectsFactory controller;
    RequesterBrowserWorkerObjectsFactory browserWorker;
};

class CorvaneRequesterActuatorListenerDelegate final
    : public xpc::ListenerDelegate,
      public std::enable_shared_from_this<CorvaneRequesterActuatorListenerDelegate> {
public:
    explicit CorvaneRequesterActuatorListenerDelegate(const std::string& configPath,
                                                      RequesterListenerFactories factories = {},
                                                      RequesterPeerChecks checks = RequesterPeerChecks::system());

    bool shouldAcceptNewConnection(xpc::ServerConnection& connection) override;
    // The diagnostic line of a peer refused for its user's connection count.
    void connectionRefusedOverLimit(const xpc::PeerProcess& peer) override;

    const std::string& configPath() const { return configPath_; }

    RetainedObjects intentEndpoints;
    RetainedObjects coreAuthorities;
    RetainedObjects codexBrowserActuators;
    RetainedObjects nativeActionActuators;
    RetainedObjects browserActuators;
    RetainedObjects lifecycles;

private:
    // Refuses the peer with one line naming the reason.
    static bool refusePeer(std::string_view reason);
    bool acceptLifecycleClient(xpc::ServerConnection& connection, const process::ProcessPin& client);
    bool acceptController(xpc::ServerConnection& connection, const PeerIdentity& peer);
    bool acceptBrowserWorker(xpc::ServerConnection& connection, const PeerIdentity& peer,
                             const RequesterBrowserExtensionAdmission& admission,
                             std::shared_ptr<const RequesterBrowserExtensionAdmissionGate> gate);

    const std::string configPath_;
    const RequesterListenerFactories factories_;
    const RequesterPeerChecks checks_;
};

}  // namespace corvane
