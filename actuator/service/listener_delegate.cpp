#include "actuator/service/listener_delegate.hpp"

#include <algorithm>
#include <utility>

#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/foundation/process_identity.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/browser_worker_admission.hpp"
#include "actuator/runtime/peer_trust.hpp"
#include "actuator/runtime/runtime_pins.hpp"
#include "actuator/service/lifecycle_service.hpp"
#include "common/failure_stage.hpp"

namespace corvane {
namespace {

constexpr std::string_view kPeerRefusedCheck = "peer_connection_refused";
// A peer no check recognised as one of its kind: not the controller, not the browser worker.
constexpr std::string_view kPeerNotRecognized = "peer_not_recognized";
// The pid named another process (or none) by the time the checks ended.
constexpr std::string_view kPeerProcessReplaced = "peer_process_replaced";
// The peer's user holds as many connections as the service takes from one user.
constexpr std::string_view kPeerConnectionLimit = "peer_connection_limit";
// A kind of peer this service makes no objects for.
constexpr std::string_view kPeerKindNotServed = "peer_kind_not_served";

// Why a peer of no kind was refused: what the check of the kind it claims to be found. A program
// with the controller's signature is told apart by the controller check, a program named as the
// browser worker by the admission; anything else is a stranger.
std::string refusalOfAPeerOfNoKind(const RequesterPeerVerdict& controller,
                                   const RequesterBrowserWorkerAdmissionVerdict& worker) {
    if (!controller.refusal.empty() && controller.refusal != kPeerNotControllerRefusal) return controller.refusal;
    if (!worker.refusal.empty() && worker.refusal != kPeerNotBrowserWorkerRefusal) return worker.refusal;
    return std::string(kPeerNotRecognized);
}

}  // namespace

bool CorvaneRequesterActuatorListenerDelegate::refusePeer(std::string_view reason) {
    corvaneRefusalDiagnostic(CorvaneFailureStage::browserNotAdmitted, kPeerRefusedCheck, reason);
    return false;
}

void RetainedObjects::retain(std::shared_ptr<void> object) {
    std::lock_guard<std::mutex> guard(lock_);
    objects_.push_back(std::move(object));
}

void RetainedObjects::release(const std::shared_ptr<void>& object) {
    std::lock_guard<std::mutex> guard(lock_);
    objects_.erase(std::remove(objects_.begin(), objects_.end(), object), objects_.end());
}

std::size_t RetainedObjects::count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return objects_.size();
}

RequesterPeerChecks RequesterPeerChecks::system() {
    RequesterPeerChecks checks;
    checks.measureRuntime = [] { return requesterRuntimeMeasuredBrowserToolchain(); };
    checks.controllerTrusted = [](const std::string& path, std::int32_t pid, RequesterAdmissionMeasurement& measurement) {
        return requesterControllerPeerVerdict(path, pid, measurement);
    };
    checks.browserWorkerAdmission = [](const std::string& path, std::int32_t pid) {
        return requesterBrowserWorkerAdmissionVerdict(path, pid);
    };
    checks.lifecycleClientTrusted = [](const std::string& path, std::int32_t pid,
                                       RequesterAdmissionMeasurement& measurement) {
        return requesterLifecycleClientPeerVerdict(path, pid, measurement);
    };
    return checks;
}

CorvaneRequesterActuatorListenerDelegate::CorvaneRequesterActuatorListenerDelegate(const std::string& configPath,
                                                                                   RequesterListenerFactories factories,
                                                                                   RequesterPeerChecks checks)
    : configPath_(normalizedConfigPath(configPath)), factories_(std::move(factories)), checks_(std::move(checks)) {}

void CorvaneRequesterActuatorListenerDelegate::connectionRefusedOverLimit(const xpc::PeerProcess&) {
    refusePeer(kPeerConnectionLimit);
}

bool CorvaneRequesterActuatorListenerDelegate::shouldAcceptNewConnection(xpc::ServerConnection& connection) {
    const xpc::PeerProcess& peerProcess = connection.peer();
    const std::int32_t pid = peerProcess.pid();
    const std::string path = processPath(pid);

    // All three checks run for every connection, in this order, whatever the earlier ones said. The
    // controller and lifecycle-client checks read one measurement of the running build, taken for
    // this connection alone.
    RequesterAdmissionMeasurement measurement(checks_.measureRuntime);
    const RequesterPeerVerdict controllerVerdict = checks_.controllerTrusted(path, pid, measurement);
    const bool controller = controllerVerdict.admitted;
    // The gate stays bound to this peer: every later re-verification runs the whole admission of
    // this same path and pid, and only while the pid still names the process accepted here. A
    // refusal there is a browser worker no longer admitted, and logged as such.
    auto gate = std::make_shared<const RequesterBrowserExtensionAdmissionGate>(
        [admit = checks_.browserWorkerAdmission, path, pid,
         peerProcess]() -> std::optional<RequesterBrowserExtensionAdmission> {
            RequesterBrowserWorkerAdmissionVerdict verdict;
            if (peerProcess.isStillSameProcess()) verdict = admit(path, pid);
            if (!peerProcess.isStillSameProcess()) {
                // The pid names another process now (or none): nothing read about it is the peer's.
                verdict = RequesterBrowserWorkerAdmissionVerdict::refused(std::string(kPeerProcessReplaced));
            }
            if (!verdict.admission) logBrowserWorkerRefusal(verdict);
            return std::move(verdict.admission);
        });
    // At acceptance the admission's refusal is logged only for a peer of no kind (below).
    RequesterBrowserWorkerAdmissionVerdict worker = RequesterBrowserWorkerAdmissionVerdict::refused(std::string(kPeerProcessReplaced));
    if (peerProcess.isStillSameProcess()) {
        try {
            worker = checks_.browserWorkerAdmission(path, pid);
        } catch (...) {
            worker = RequesterBrowserWorkerAdmissionVerdict::refused("browser_worker_admission_failed");
        }
    }
    const std::optional<RequesterBrowserExtensionAdmission>& admission = worker.admission;
    const bool lifecycle = checks_.lifecycleClientTrusted(path, pid, measurement).admitted;

    // What was read about the pid holds only if it still names the process that connected.
    if (!peerProcess.isStillSameProcess()) return refusePeer(kPeerProcessReplaced);
    if (!controller && !admission && !lifecycle) return refusePeer(refusalOfAPeerOfNoKind(controllerVerdict, worker));
    if (lifecycle) return acceptLifecycleClient(connection, peerProcess.process()->pinValue());

    PeerIdentity peer = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC, peerProcess);
    if (admission) {
        peer.browserOrigin = std::string(kChromeExtensionOriginPrefix) + admission->extensionID + "/";
        peer.browserAdmission = admission->authorizationScope();
    }
    if (controller) return acceptController(connection, peer);
    return acceptBrowserWorker(connection, peer, *admission, gate);
}

bool CorvaneRequesterActuatorListenerDelegate::acceptLifecycleClient(xpc::ServerConnection& connection,
                                                                     const process::ProcessPin& client) {
    auto lifecycle = std::make_shared<const CorvaneRequesterLifecycle>(client);
    lifecycles.retain(std::const_pointer_cast<CorvaneRequesterLifecycle>(lifecycle));
    connection.setExportedInterface(CorvaneRequesterLifecycle::exportedInterface(lifecycle));
    std::weak_ptr<CorvaneRequesterActuatorListenerDelegate> delegate = weak_from_this();
    std::weak_ptr<const CorvaneRequesterLifecycle> exported = lifecycle;
    connection.setInvalidationHandler([delegate, exported] {
        auto self = delegate.lock();
        auto object = exported.lock();
        if (!self || !object) return;
        self->lifecycles.release(std::const_pointer_cast<CorvaneRequesterLifecycle>(object));
    });
    return true;
}

bool CorvaneRequesterActuatorListenerDelegate::acceptController(xpc::ServerConnection& connection,
                                                                const PeerIdentity& peer) {
    if (!factories_.controller) return refusePeer(kPeerKindNotServed);
    RequesterControllerConnectionObjects objects = factories_.controller(configPath_, peer);
    connection.setExportedInterface(std::move(objects.interface));
    std::weak_ptr<CorvaneRequesterActuatorListenerDelegate> delegate = weak_from_this();
    std::weak_ptr<void> endpoint = objects.intentEndpoint;
    connection.setInvalidationHandler([delegate, endpoint, authority = objects.coreAuthority,
                                       codex = objects.codexBrowserActuator, native = objects.nativeActionActuator] {
        auto self = delegate.lock();
        auto object = endpoint.lock();
        if (!self || !object) return;
        self->intentEndpoints.release(object);
        self->coreAuthorities.release(authority);
        self->codexBrowserActuators.release(codex);
        self->nativeActionActuators.release(native);
    });
    intentEndpoints.retain(objects.intentEndpoint);
    coreAuthorities.retain(objects.coreAuthority);
    codexBrowserActuators.retain(objects.codexBrowserActuator);
    nativeActionActuators.retain(objects.nativeActionActuator);
    return true;
}

bool CorvaneRequesterActuatorListenerDelegate::acceptBrowserWorker(
    xpc::ServerConnection& connection, const PeerIdentity& peer, const RequesterBrowserExtensionAdmission& admission,
    std::shared_ptr<const RequesterBrowserExtensionAdmissionGate> gate) {
    if (!factories_.browserWorker) return refusePeer(kPeerKindNotServed);
    RequesterBrowserWorkerConnectionObjects objects =
        factories_.browserWorker(configPath_, peer, admission, std::move(gate));
    connection.setExportedInterface(std::move(objects.interface));
    std::weak_ptr<CorvaneRequesterActuatorListenerDelegate> delegate = weak_from_this();
    std::weak_ptr<void> exported = objects.browserActuator;
    connection.setInvalidationHandler([delegate, exported, shutdown = std::move(objects.shutdown)] {
        auto self = delegate.lock();
        auto object = exported.lock();
        if (!self || !object) return;
        // The browser channel ends with the connection, before the service leaves the list.
        if (shutdown) shutdown();
        self->browserActuators.release(object);
    });
    browserActuators.retain(objects.browserActuator);
    return true;
}

}  // namespace corvane
