#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/process/pinned_process.hpp"
#include "platform/xpc/peer_process.hpp"

namespace corvane {

// The transport of every peer the listener hands over: the socket layer has already refused a
// peer of another user.
inline constexpr std::string_view kRequesterPeerTransportAuthenticatedXPC = "authenticated_xpc";

// From the actuator's own observation, which process is on the other end of a connection. Made
// once when the connection is accepted (requesterRuntimePeerIdentity) and handed on as it is to
// every object of the connection, each of which keeps its own copy; a plain value, safe to read
// from any thread.
struct PeerIdentity {
    std::string transport{};
    std::int32_t pid = 0;
    // The actuator's own effective user and group ids, never read from the peer.
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // The process's executable, empty when it could not be read.
    std::string executablePath{};
    // The pin of the process (its pid, start time and executable file), through which every later
    // walk from this identity confirms that the pid still names this very process running this very
    // program; none when the process could not be pinned, or its path not read from it.
    std::optional<process::ProcessPin> pin{};
    // Set by the listener for an admitted browser worker: "chrome-extension://<id>/" and the
    // admission's authorization scope (an object).
    std::optional<std::string> browserOrigin{};
    std::optional<Json> browserAdmission{};

    // The executable's last path component, lower-cased; empty without a path.
    std::string executableBasename() const;

    // The peer record, the form in which the identity is shown outside the actuator:
    // {"transport", "helper_observed": true, "pid", "uid", "gid"}, plus "executable_path" and
    // "executable_basename" with a path, the pin as "process_start_time_ns" (nanoseconds since
    // 1970), "executable_device" and "executable_inode", and "browser_origin" and
    // "browser_admission" when set.
    Json toJson() const;
    // The identity a peer record describes: none when "pid" is not a positive 32-bit integer or
    // "uid" or "gid" is not an unsigned 32-bit one. Texts are read trimmed; a malformed or partial
    // pin, or a "browser_admission" that is not an object, reads as none.
    static std::optional<PeerIdentity> fromJson(const Json& record);

    bool operator==(const PeerIdentity&) const = default;
};

// The identity of the process `observedPID` names, pinned when this is called; the default pid is
// the actuator's own. Never fails.
PeerIdentity requesterRuntimePeerIdentity(std::string_view transport, std::int32_t observedPID);
PeerIdentity requesterRuntimePeerIdentity(std::string_view transport);

// The identity of a peer accepted by the local service layer, whose pid was pinned by its pidfd and
// whose start time and executable were read at accept; the identity carries that pin. The
// executable path and the pin are kept only when the process is still the one accepted after the
// path was read; a peer that exited, exec'd another program or whose pid now names another process
// gets an identity without executable path or pin, as an exited process does.
PeerIdentity requesterRuntimePeerIdentity(std::string_view transport, const xpc::PeerProcess& peer);

}  // namespace corvane
