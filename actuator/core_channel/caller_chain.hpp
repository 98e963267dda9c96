#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "actuator/foundation/process_identity.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// Observing a caller: the walk up a live peer's process ancestry that passes over the system's own
// controller (only as the peer itself) and verified bridge processes of the system, and stops at
// the first process that is the real caller. No state and no lock; called from connection and
// poller threads at once. Nothing throws or logs: every failure is no guard or false.

// Where the walk reads the process table. Production reads /proc; tests may give a table of their
// own for chains the kernel cannot produce (a parent link that loops back).
struct CallerChainReader {
    std::function<ProcessSnapshot(std::int32_t)> snapshot;
    static CallerChainReader system();
};

// The caller guard of the peer (a peer record: "pid" and "uid" are read), for `profileId`.
// `guardPayload` names, under "trusted_corvane_bridge_identities", the bridge hops that may be
// passed over; with `allowEnrollmentBridgeHop` the first process that looks like one of the
// system's (and is not the controller) is passed over once and recorded in the guard.
//
// The walk fails closed: a process whose executable path cannot be read ends it with no guard,
// since passing over it would let a process that hides its /proc entry be admitted as its parent.
std::optional<Json> observedCallerGuard(const Json& peer, const std::string& profileId,
                                        const Json& guardPayload = Json::object(),
                                        bool allowEnrollmentBridgeHop = false,
                                        const CallerChainReader& reader = CallerChainReader::system());

// The five-key identity of a bridge process: its resolved executable, device and inode, argument
// digest and static signing identity, given only when the file's signature and the running code's
// agree (identifier, team, code directory hash) and the signature carries an anchor besides its
// identifier.
std::optional<Json> exactBridgeIdentity(const std::string& path, std::int32_t pid,
                                        const CallerChainReader& reader = CallerChainReader::system());

// The exact bridge identity of the process matches one of the payload's trusted bridge identities
// (the argument digest is not compared).
bool bridgeIdentityMatches(const std::string& path, std::int32_t pid, const Json& guardPayload,
                           const CallerChainReader& reader = CallerChainReader::system());

// The process looks like one of the system's and its bridge identity is trusted by the payload.
bool verifiedCorvaneBridgeHopMatches(const std::string& path, std::int32_t pid,
                                     const std::vector<std::string>& arguments, const Json& guardPayload,
                                     const CallerChainReader& reader = CallerChainReader::system());

}  // namespace corvane
