#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "actuator/foundation/process_identity.hpp"
#include "actuator/core_channel/peer_identity.hpp"
#include "platform/json/json.hpp"
#include "platform/process/pinned_process.hpp"

namespace corvane {

// Observing a caller: the walk up a live peer's process ancestry that passes over the system's own
// controller (only as the peer itself) and verified bridge processes of the system, and stops at
// the first process that is the real caller. No state and no lock; called from connection and
// poller threads at once. Nothing throws or logs: every failure is no guard or false.

// Where the walk reads the process table: each process's path and arguments by pid, and its
// parent pinned through a pidfd (process::PinnedProcess::parent). Production reads /proc; tests may
// give a table of their own for chains the kernel cannot produce (a parent link that loops back).
struct CallerChainReader {
    std::function<ProcessSnapshot(std::int32_t)> snapshot;
    std::function<std::optional<process::PinnedProcess>(const process::PinnedProcess&)> parent;
    static CallerChainReader system();
};

// The caller guard of the peer (its user id and pinned process are read), for
// `profileId`. The walk starts at the process the peer's pin names and gives no guard when the pid no
// longer names it or it runs another program now; it follows parents through pidfds; each
// process's executable path must name the very file the process runs (device and inode of
// /proc/<pid>/exe), and its signature is read through a descriptor of that file; every process the
// walk read is confirmed still the same at its end.
// `guardPayload` names, under "trusted_corvane_bridge_identities", the bridge hops that may be
// passed over; with `allowEnrollmentBridgeHop` the first process that looks like one of the
// system's (and is not the controller) is passed over once and recorded in the guard.
//
// The walk fails closed: a process whose executable path cannot be read ends it with no guard,
// since passing over it would let a process that hides its /proc entry be admitted as its parent.
std::optional<Json> observedCallerGuard(const PeerIdentity& peer, const std::string& profileId,
                                        const Json& guardPayload = Json::object(),
                                        bool allowEnrollmentBridgeHop = false,
                                        const CallerChainReader& reader = CallerChainReader::system());

// The five-key identity of a bridge process: its resolved executable, device and inode, argument
// digest and static signing identity, given only when the file's signature and the running code's
// agree (identifier, team, code directory hash) and the signature carries an anchor besides its
// identifier.
// None as well when `path` does not name the file the process runs or the process is no longer the
// one pinned after the reading. A bridge hop is passed over when its exact identity matches one of
// the payload's trusted bridge identities (the argument digest is not compared).
std::optional<Json> exactBridgeIdentity(const std::string& path, const process::PinnedProcess& process,
                                        const CallerChainReader& reader = CallerChainReader::system());

}  // namespace corvane
