#include "actuator/core_channel/peer_identity.hpp"

#include <unistd.h>

#include <limits>
#include <string>

#include "actuator/core_channel/caller_guard.hpp"
#include "actuator/foundation/process_identity.hpp"
#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

namespace {

constexpr std::string_view kStartTimeKey = "process_start_time_ns";
constexpr std::string_view kExecutableDeviceKey = "executable_device";
constexpr std::string_view kExecutableInodeKey = "executable_inode";

Json peerRecord(std::string_view transport, std::int32_t pid, const std::string& path,
                const std::optional<process::ProcessPin>& pin) {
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
    if (pin) {
        record[std::string(kStartTimeKey)] = pin->startTimeNanoseconds;
        record[std::string(kExecutableDeviceKey)] = pin->executable.device;
        record[std::string(kExecutableInodeKey)] = pin->executable.inode;
    }
    return record;
}

// The path, and the pin, only when both were read from the process pinned: read, then confirm.
Json pinnedPeerRecord(std::string_view transport, std::int32_t pid, const std::optional<process::PinnedProcess>& pinned) {
    std::string path = pinned ? processPath(pid) : std::string();
    if (!pinned || !pinned->isStillSame()) return peerRecord(transport, pid, "", std::nullopt);
    return peerRecord(transport, pid, path, pinned->pinValue());
}

}  // namespace

Json requesterRuntimePeerIdentity(std::string_view transport, std::int32_t observedPID) {
    return pinnedPeerRecord(transport, observedPID, process::PinnedProcess::pin(observedPID));
}

Json requesterRuntimePeerIdentity(std::string_view transport) {
    return requesterRuntimePeerIdentity(transport, static_cast<std::int32_t>(getpid()));
}

Json requesterRuntimePeerIdentity(std::string_view transport, const xpc::PeerProcess& peer) {
    return pinnedPeerRecord(transport, static_cast<std::int32_t>(peer.pid()), peer.process());
}

std::optional<process::ProcessPin> requesterPeerProcessPin(const Json& peer) {
    std::optional<std::int64_t> pid = intField(peer, "pid");
    std::optional<std::int64_t> startTime = intField(peer, kStartTimeKey);
    std::optional<std::uint64_t> device = numberValue(memberOrNull(peer, kExecutableDeviceKey));
    std::optional<std::uint64_t> inode = numberValue(memberOrNull(peer, kExecutableInodeKey));
    if (!pid || *pid <= 0 || *pid > std::numeric_limits<std::int32_t>::max() || !startTime || !device || !inode) {
        return std::nullopt;
    }
    return process::ProcessPin{static_cast<pid_t>(*pid), *startTime, process::FileIdentity{*device, *inode}};
}

}  // namespace corvane
