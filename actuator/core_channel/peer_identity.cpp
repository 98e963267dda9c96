#include "actuator/core_channel/peer_identity.hpp"

#include <unistd.h>

#include <string>

#include "actuator/foundation/process_identity.hpp"
#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

namespace {

Json peerRecord(std::string_view transport, std::int32_t pid, const std::string& path) {
    Json record{
        {"transport", transport},
        {"helper_observed", true},
        {"pid", pid},
        {"uid", static_cast<std::int64_t>(geteuid())},
        {"gid", static_cast<std::int64_t>(getegid())},
    };
    if (!path.empty()) {
        record["executable_path"] = path;
        record["executable_basename"] = executableBasename(path);
    }
    return record;
}

}  // namespace

Json requesterRuntimePeerIdentity(std::string_view transport, std::int32_t observedPID) {
    return peerRecord(transport, observedPID, processPath(observedPID));
}

Json requesterRuntimePeerIdentity(std::string_view transport) {
    return requesterRuntimePeerIdentity(transport, static_cast<std::int32_t>(getpid()));
}

Json requesterRuntimePeerIdentity(std::string_view transport, const xpc::PeerProcess& peer) {
    const auto pid = static_cast<std::int32_t>(peer.pid());
    std::string path = processPath(pid);
    // The reading counts only when it is bracketed by the same process: read, then confirm.
    if (!peer.isStillSameProcess()) path.clear();
    return peerRecord(transport, pid, path);
}

}  // namespace corvane
