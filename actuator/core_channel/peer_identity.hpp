#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/process/pinned_process.hpp"
#include "platform/xpc/peer_process.hpp"

namespace corvane {

// The transport of every peer the listener hands over: the socket layer has already refused a
// peer of another user.
inline constexpr std::string_view kRequesterPeerTransportAuthenticatedXPC = "authenticated_xpc";

// The peer record: from the actuator's own observation, which process is on the other end.
// {"transport", "helper_observed": true, "pid", "uid", "gid"} with the actuator's own effective
// user and group ids, plus "executable_path" and "executable_basename" (lower-cased) when the
// process's executable can be read, and the pin of the process (its start time in nanoseconds
// since 1970 under "process_start_time_ns", its executable's "executable_device" and
// "executable_inode"), through which every later walk from this record confirms that the pid still
// names this very process running this very program. Never fails; the default pid is the
// actuator's own. This form pins the process the pid names when it is called.
Json requesterRuntimePeerIdentity(std::string_view transport, std::int32_t observedPID);
Json requesterRuntimePeerIdentity(std::string_view transport);

// The record of a peer accepted by the local service layer, whose pid was pinned by its pidfd and
// whose start time and executable were read at accept; the record carries that pin. The executable
// path and the pin are kept only when the process is still the one accepted after the path was
// read; a peer that exited, exec'd another program or whose pid now names another process gets a
// record without executable keys or pin, as an exited process does.
Json requesterRuntimePeerIdentity(std::string_view transport, const xpc::PeerProcess& peer);

// The pin a peer record carries; none when it carries none or a malformed one.
std::optional<process::ProcessPin> requesterPeerProcessPin(const Json& peer);

}  // namespace corvane
