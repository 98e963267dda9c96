#pragma once

// The gate between an agent and the core: one per requester controller connection. An agent's
// intent (exactly method, path, query, payload, client_profile_id, local_channel_actor_id) goes one
// of three roads: the requester-app connect route, answered here from the approved profiles or by
// pairing the calling app with the core; the two browser secret-action routes, handed to the
// browser checkpoint; every other route, relayed to the core under the capability "mcp". The agent
// never receives a secret from here: replies are the core's answers and refusal objects.
//
// Thread contract: the connection calls submitMCPRequest one intent at a time, but nothing relies
// on that. The machine session is the only mutable field; sessionLock_ owns it and is held only to
// lend the session out before a core request (or a checkpoint) and to take it back afterwards,
// never across the request or a wait. Everything else is fixed at construction.

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "actuator/core_channel/core_channel_services.hpp"
#include "actuator/core_channel/core_request.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The keys of an agent's intent, no more and no fewer.
inline constexpr std::array<std::string_view, 6> kRequesterIntentKeys{
    "method", "path", "query", "payload", "client_profile_id", "local_channel_actor_id"};

// What the browser checkpoint is given for one browser secret action: the intent (already checked
// for its keys), its checkpoint path, and what it needs to ask the core on this connection's
// behalf. The session is the authority's own, lent for the length of the call.
struct RequesterBrowserCheckpointRequest {
    const Json& intent;
    const std::string& path;
    const std::string& configPath;
    const PeerIdentity& peer;
    RequesterMachineSession& session;
    const RequesterCoreChannelServices& services;
};

// Resolves, grants, delivers and waits for one browser secret action; gives the agent's reply.
// Never throws. Runs on the calling thread and may block it for the core exchange and the wait.
using RequesterBrowserCheckpoint = std::function<Json(RequesterBrowserCheckpointRequest& request)>;

class RequesterCoreAuthority {
public:
    // `configPath` is normalised once here. Without a checkpoint, the browser secret actions are
    // answered as if no browser were connected.
    RequesterCoreAuthority(const std::string& configPath, PeerIdentity peer,
                           RequesterCoreChannelServices services = requesterProcessCoreChannelServices(),
                           RequesterBrowserCheckpoint checkpoint = {});
    RequesterCoreAuthority(const RequesterCoreAuthority&) = delete;
    RequesterCoreAuthority& operator=(const RequesterCoreAuthority&) = delete;

    // Answers one intent: `reply` is called exactly once, on the calling thread, before this
    // returns. Never throws.
    void submitMCPRequest(const Json& intent, const std::function<void(const Json&)>& reply);

    const std::string& configPath() const { return configPath_; }
    const PeerIdentity& peer() const { return peer_; }

private:
    Json answer(const Json& intent);
    Json pairing(const Json& intent);
    Json relay(const Json& intent, const std::string& method, const std::string& path);
    Json browserCheckpoint(const Json& intent, const std::string& path);
    // Runs `use` with the session taken out of the lock, and puts back what it left.
    Json withSession(const std::function<Json(RequesterMachineSession&)>& use);

    const std::string configPath_;
    const PeerIdentity peer_;
    const RequesterCoreChannelServices services_;
    const RequesterBrowserCheckpoint checkpoint_;

    std::mutex sessionLock_;
    RequesterMachineSession session_;
};

}  // namespace corvane
