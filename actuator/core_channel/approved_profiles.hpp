#pragma once

#include <functional>
#include <optional>
#include <string>

#include "actuator/core_channel/peer_identity.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// Approved requester profiles: the elements of the active lifecycle record's "approved_profiles",
// each naming one requester profile at the core, the local channel actor enrolled for it and the
// caller guard of the executable the core approved. These lookups read a snapshot of the record
// and keep no state; they run on connection and poller threads at once and never throw.

// The trimmed "local_channel_actor_id", else the trimmed "requester_app_principal_id".
std::string requesterActorId(const Json& profile);

// The peer's observed caller guard is admitted by the profile's guard ("pending_caller_guard" in
// its place only when asked and present). The expected guard also names the trusted bridge hops.
bool callerGuardMatches(const Json& profile, const PeerIdentity& peer, bool allowEnrollmentBridgeHop = false,
                        bool allowPendingGuard = false);

// The single profile that is active, names exactly these hints (not trimmed) and whose guard
// matches; none when no profile or several do. The guard predicate runs only for profiles that
// passed the other tests.
std::optional<Json> exactApprovedRequesterProfile(const Json& profiles, const std::string& profileHint,
                                                  const std::string& actorHint,
                                                  const std::function<bool(const Json&)>& guardMatches);

// The single approved profile of the active lifecycle record that matches the hints and admits the
// peer; none without an active record or with a malformed list.
std::optional<Json> nativeApprovedRequesterProfile(const PeerIdentity& peer, const std::string& profileHint,
                                                   const std::string& actorHint);

// The lighter check of a browser-worker peer, by names only (its identity, browser and extension
// are proven by the connection's browser admission): the profile's guard names the local user,
// "macos", "executable", the profile and the browser worker program, and the peer is that program.
bool browserCompanionGuardAdmits(const Json& profile, const PeerIdentity& peer);

}  // namespace corvane
