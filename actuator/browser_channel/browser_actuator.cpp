/*
 * Sets up one channel's shared state and carries its core requests and context updates. A request
 * record is built from a copy of the channel identity, then run on a copy of the machine session,
 * which is stored back afterwards. Until an identity is set, records go out without the profile
 * and actor. Context calls go straight to the context table, under an owner taken from the same
 * identity.
 */
#include "actuator/browser_channel/browser_actuator.hpp"

#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

CorvaneBrowserActuator::CorvaneBrowserActuator(const std::string& configPath, PeerIdentity peer,
                                               RequesterBrowserExtensionAdmission admission,
                                               std::shared_ptr<const RequesterBrowserExtensionAdmissionGate> admissionGate,
                                               RequesterCoreChannelServices coreServices)
    : configPath_(normalizedConfigPath(configPath)),
      peer_(std::move(peer)),
      admission_(std::move(admission)),
      admissionGate_(std::move(admissionGate)),
      coreServices_(std::move(coreServices)),
      observationDeadline_(std::make_shared<dispatch::SerialExecutor>(std::string(kBrowserObservationQueueLabel))) {}

Json CorvaneBrowserActuator::coreRequestOnSession(const Json& request) {
    RequesterMachineSession session = machineSession();
    // Storing the session in a destructor covers the return and a thrown error alike. It must be
    // declared after `session`: locals are destroyed in reverse order, so the reference is still
    // good when the destructor reads it.
    struct WriteBack {
        CorvaneBrowserActuator& self;
        RequesterMachineSession& session;
        ~WriteBack() {
            std::lock_guard<std::mutex> guard(self.sessionLock_);
            self.machineSession_ = session;
        }
    } writeBack{*this, session};
    return requesterRuntimeCoreRequest(request, configPath_, peer_, session, coreServices_, true);
}

Json browserCoreRequestRecord(std::string_view method, std::string_view path, const Json& query,
                              const std::optional<Json>& body, const RequesterBrowserChannelIdentity& identity) {
    Json request{{"capability", "browser"},
                 {"method", std::string(method)},
                 {"path", std::string(path)},
                 {"query", query},
                 {"body", body ? *body : Json(nullptr)}};
    // The two ids go in as a pair: with a profile id but no actor id, neither key is added.
    if (identity.approvedBrowserProfileID && identity.approvedBrowserActorID) {
        request["client_profile_id"] = *identity.approvedBrowserProfileID;
        request["local_channel_actor_id"] = *identity.approvedBrowserActorID;
    }
    return request;
}

Json CorvaneBrowserActuator::browserCoreRequest(std::string_view method, std::string_view path, const Json& query,
                                                const std::optional<Json>& body) {
    return coreRequestOnSession(browserCoreRequestRecord(method, path, query, body, channelIdentity()));
}

Json CorvaneBrowserActuator::browserResult(const Json& reply) {
    // `result` refers into `reply`, but the return makes a copy, so the caller may drop the reply.
    // A missing, null or array "result" gives {}.
    const Json& result = memberOrNull(reply, "result");
    return result.is_object() ? result : Json::object();
}

RequesterBrowserChannelIdentity CorvaneBrowserActuator::channelIdentity() const {
    std::lock_guard<std::mutex> guard(sessionLock_);
    return identity_;
}

RequesterMachineSession CorvaneBrowserActuator::machineSession() const {
    std::lock_guard<std::mutex> guard(sessionLock_);
    return machineSession_;
}

RequesterBrowserContextOwner CorvaneBrowserActuator::contextOwner() const {
    // One copy supplies both ids, so a hello finishing meanwhile cannot pair an old channel id
    // with a new profile id.
    const RequesterBrowserChannelIdentity identity = channelIdentity();
    return RequesterBrowserContextOwner{identity.browserChannelID, identity.approvedBrowserProfileID};
}

std::vector<Json> CorvaneBrowserActuator::browserContextsSnapshot() const { return contexts_.snapshot(); }

void CorvaneBrowserActuator::upsertBrowserContext(const Json& request, RequesterBrowserReply reply) {
    reply(contexts_.upsert(request, contextOwner()));
}

void CorvaneBrowserActuator::clearBrowserContext(const Json& request, RequesterBrowserReply reply) {
    reply(contexts_.clear(request, contextOwner()));
}

}  // namespace corvane
