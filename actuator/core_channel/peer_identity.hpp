#pragma once

#include <cstdint>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/xpc/peer_process.hpp"

namespace corvane {

// The transport of every peer the listener hands over: the socket layer has already refused a
// peer of another user.
inline constexpr std::string_view kRequesterPeerTransportAuthenticatedXPC = "authenticated_xpc";

// The peer record: from the actuator's own observation, which process is on the other end.
// {"transport", "helper_observed": true, "pid", "uid", "gid"} with the actuator's own effective
// user and group ids, plus "executable_path" and "executable_basename" (lower-cased) when the
// process's executable can be read. Never fails; the default pid is the actuator's own.
Json requesterRuntimePeerIdentity(std::string_view transport, std::int32_t observedPID);
Json requesterRuntimePeerIdentity(std::string_view transport);

// The record of a peer accepted by the local service layer, whose pid was pinned by its pidfd and
// whose start time was read at accept. The executable path is kept only when the process is still
// the one accepted after it was read; a peer that exited or whose pid now names another process
// gets a record without executable keys, as an exited process does.
Json requesterRuntimePeerIdentity(std::string_view transport, const xpc::PeerProcess& peer);

}  // namespace corvane
