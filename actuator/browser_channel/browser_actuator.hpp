#pragma once

// The actuator's end of one browser channel: the service object exported to one admitted browser
// worker's connection. It holds what the actuator knows about that worker: the configuration path
// and peer record of its core requests, the browser and extension admission fixed when the
// connection was accepted (and the gate that re-checks it), the channel identity learnt in the
// hello, the machine session of its core requests and the browser contexts the worker reported.
//
// The operations live in files of their own, one per concern (hello, profiles, contexts, …); this
// header is the state they share.
//
// Thread contract: the protocol methods run one at a time on the connection's serial executor;
// the core authority of a controller connection and the channel registry call in from other
// threads. `sessionLock_` guards the machine session and the three channel identity fields: they
// are copied out under it, a core request runs on the copies with the lock released, and what the
// request changed is written back under it. It is never held across a core request, a reply, a log
// line or a wait, and no other lock is taken under it. The contexts table and the claim cache have
// their own locks. The fields set by the constructor never change.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actuator/browser_channel/browser_contexts.hpp"
#include "actuator/browser_channel/channel_registry.hpp"
#include "actuator/browser_channel/claim_cache.hpp"
#include "actuator/core_channel/core_channel_services.hpp"
#include "actuator/core_channel/core_request.hpp"
#include "actuator/runtime/extension_admission.hpp"
#include "common/corvane_error.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The native-messaging host name the extension talks to, announced to the core in the hello.
inline constexpr std::string_view kRequesterBrowserNativeHostName = "com.corvane.browser_host";
inline constexpr std::string_view kBrowserCompanionHelloPath = "/v1/machine-seed/browser-companion/hello";

// Answers one protocol call; a parked call keeps it to answer later, from another thread.
using RequesterBrowserReply = std::function<void(const Json&)>;

// The channel identity a successful hello sets.
struct RequesterBrowserChannelIdentity {
    std::optional<std::string> browserChannelID;
    std::optional<std::string> approvedBrowserProfileID;
    std::optional<std::string> approvedBrowserActorID;
};

// The approved browser profile of this channel's browser and extension, found, rebound or
// enrolled, with its profile id.
struct RequesterApprovedBrowserProfile {
    Json profile;
    std::string profileID;
};

// Who this browser and extension are towards the core, computed afresh at each call.
struct RequesterBrowserProfileIdentity {
    // "browser_" and the first 20 hex digits of the SHA-256 of the stable approval scope.
    std::string profileID;
    // SHA-256 of the running browser worker executable.
    std::string workerSHA256;
};

class CorvaneBrowserActuator final : public RequesterBrowserChannel,
                                     public std::enable_shared_from_this<CorvaneBrowserActuator> {
public:
    // `coreServices` reach the approved profiles and the grant ledger for the core channel; the
    // process's own unless a test hands in doubles. Nothing is registered and no request is made.
    CorvaneBrowserActuator(const std::string& configPath, Json peer, RequesterBrowserExtensionAdmission admission,
                           std::shared_ptr<const RequesterBrowserExtensionAdmissionGate> admissionGate,
                           RequesterCoreChannelServices coreServices = requesterProcessCoreChannelServices());
    CorvaneBrowserActuator(const CorvaneBrowserActuator&) = delete;
    CorvaneBrowserActuator& operator=(const CorvaneBrowserActuator&) = delete;

    // The protocol's ten methods, in their declared order. Each answers exactly once through its
    // reply with one dictionary; nothing is thrown out of them.
    void browserHello(const Json& request, RequesterBrowserReply reply);
    void upsertBrowserContext(const Json& request, RequesterBrowserReply reply);
    void clearBrowserContext(const Json& request, RequesterBrowserReply reply);
    void parkBrowserAction(const Json& request, RequesterBrowserReply reply);
    void acknowledgeBrowserAction(const Json& request, RequesterBrowserReply reply);
    void observeBrowserAction(const Json& request, RequesterBrowserReply reply);
    void storeBrowserWriteback(const Json& request, RequesterBrowserReply reply);
    void authorizeBrowserAction(const Json& request, RequesterBrowserReply reply);
    void openPackage(const Json& request, RequesterBrowserReply reply);
    void protectWriteback(const Json& request, RequesterBrowserReply reply);

    // One request of the "browser" capability on this channel's machine session, carrying the
    // approved profile and actor once a hello set both. Errors of the core channel pass through.
    Json browserCoreRequest(std::string_view method, std::string_view path, const Json& query = Json::object(),
                            const std::optional<Json>& body = std::nullopt);
    // The "result" member of a core channel reply when it is an object, else an empty object.
    static Json browserResult(const Json& reply);

    // Approved browser profiles (run inside the hello, on the connection's executor).
    RequesterBrowserProfileIdentity browserProfileIdentity() const;
    std::optional<Json> approvedBrowserProfile(const Json& lifecycle, const std::string& profileID,
                                               const std::string& workerSHA256) const;
    std::optional<Json> refreshedBrowserProfile(const Json& lifecycle, const std::string& profileID,
                                                const std::string& workerSHA256) const;
    RequesterApprovedBrowserProfile enrollApprovedBrowserProfile(const std::string& profileID,
                                                                 const std::string& workerSHA256,
                                                                 const Json& lifecycle);
    RequesterApprovedBrowserProfile ensureApprovedBrowserProfile();

    // A copy of the identity the last successful hello set.
    RequesterBrowserChannelIdentity channelIdentity() const;
    // A copy of the machine session.
    RequesterMachineSession machineSession() const;

    const std::string& configPath() const { return configPath_; }
    const Json& peer() const { return peer_; }
    const RequesterBrowserExtensionAdmission& admission() const { return admission_; }
    // The jobs this channel delivered, each with the writeback body built for it.
    RequesterBrowserClaimCache& claimCache() { return claimCache_; }

    std::vector<Json> browserContextsSnapshot() const override;

private:
    // Runs one core request record on a copy of the machine session and writes the session back,
    // whether the request succeeded or not (a session opened before a later failure stays usable).
    Json coreRequestOnSession(const Json& request);
    // The context table's view of the channel identity.
    RequesterBrowserContextOwner contextOwner() const;
    // The browser_binding member of a profile of this browser, extension, runtime and worker.
    Json browserBinding(const Json& lifecycle, const std::string& workerSHA256) const;

    const std::string configPath_;
    const Json peer_;
    const RequesterBrowserExtensionAdmission admission_;
    const std::shared_ptr<const RequesterBrowserExtensionAdmissionGate> admissionGate_;
    const RequesterCoreChannelServices coreServices_;

    mutable std::mutex sessionLock_;
    RequesterMachineSession machineSession_;     // sessionLock_
    RequesterBrowserChannelIdentity identity_;  // sessionLock_

    RequesterBrowserClaimCache claimCache_;
    RequesterBrowserContextTable contexts_;
};

// The core request record of one "browser" request: capability, method, path, query and body
// (null when none), and the approved profile and actor only when the identity holds both.
Json browserCoreRequestRecord(std::string_view method, std::string_view path, const Json& query,
                              const std::optional<Json>& body, const RequesterBrowserChannelIdentity& identity);

// {"authorized": false, "error": "browser hello was not authorized", "reason_code":
// "browser_not_admitted"}, after logging the check at that stage.
Json browserHelloRefusal(std::string_view check);

// Logs the reason code at stage "browser_not_admitted" and gives the generic lifecycle error for
// the caller to throw.
CorvaneError browserProfileError(std::string_view reasonCode);

}  // namespace corvane
