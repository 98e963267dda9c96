/*
 * Builds a PeerIdentity from a live process and converts it to and from its JSON record. The three
 * requesterRuntimePeerIdentity overloads end in pinnedPeer, which reads the executable path and
 * then confirms the pin, so a path read from a process that has since changed is dropped together
 * with the pin. toJson leaves out what is not known, and fromJson treats the optional parts as
 * absent when they do not read properly but refuses the record when pid, uid or gid is bad.
 * Nothing here keeps state between calls.
 */
#include "actuator/core_channel/peer_identity.hpp"

#include <unistd.h>

#include <limits>
#include <string>

#include "actuator/core_channel/caller_guard.hpp"
#include "actuator/foundation/process_identity.hpp"
#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

namespace {

constexpr std::string_view kTransportKey = "transport";
constexpr std::string_view kHelperObservedKey = "helper_observed";
constexpr std::string_view kPidKey = "pid";
constexpr std::string_view kUidKey = "uid";
constexpr std::string_view kGidKey = "gid";
constexpr std::string_view kExecutablePathKey = "executable_path";
constexpr std::string_view kExecutableBasenameKey = "executable_basename";
constexpr std::string_view kStartTimeKey = "process_start_time_ns";
constexpr std::string_view kExecutableDeviceKey = "executable_device";
constexpr std::string_view kExecutableInodeKey = "executable_inode";
constexpr std::string_view kBrowserOriginKey = "browser_origin";
constexpr std::string_view kBrowserAdmissionKey = "browser_admission";

PeerIdentity observedPeer(std::string_view transport, std::int32_t pid, std::string path,
                          std::optional<process::ProcessPin> pin) {
    return PeerIdentity{std::string(transport), pid, static_cast<std::uint32_t>(geteuid()),
                        static_cast<std::uint32_t>(getegid()), std::move(path), pin, std::nullopt, std::nullopt};
}

// The path, and the pin, only when both were read from the process pinned: read, then confirm.
PeerIdentity pinnedPeer(std::string_view transport, std::int32_t pid,
                        const std::optional<process::PinnedProcess>& pinned) {
    // The path is looked up by pid number, so it could come from another process if the pid was
    // reused after pinning. Confirming the pin after this read, not before it, closes that gap.
    std::string path = pinned ? processPath(pid) : std::string();
    // The pid itself is kept on failure; what is lost is the means to confirm later that it still
    // names the same process.
    if (!pinned || !pinned->isStillSame()) return observedPeer(transport, pid, "", std::nullopt);
    return observedPeer(transport, pid, std::move(path), pinned->pinValue());
}

// The range is checked in 64 bits before narrowing: 4294967296 would otherwise wrap to 0, the
// superuser's id, and -1 to 4294967295.
std::optional<std::uint32_t> unsigned32Field(const Json& record, std::string_view key) {
    std::optional<std::int64_t> value = intField(record, key);
    if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// All three numbers or no pin, since a partial one could not identify a process. The pid is the
// record's own, range-checked by fromJson before this is called.
std::optional<process::ProcessPin> pinOfRecord(const Json& record, std::int32_t pid) {
    std::optional<std::int64_t> startTime = intField(record, kStartTimeKey);
    std::optional<std::uint64_t> device = numberValue(memberOrNull(record, kExecutableDeviceKey));
    std::optional<std::uint64_t> inode = numberValue(memberOrNull(record, kExecutableInodeKey));
    if (!startTime || !device || !inode) return std::nullopt;
    return process::ProcessPin{static_cast<pid_t>(pid), *startTime, process::FileIdentity{*device, *inode}};
}

}  // namespace

std::string PeerIdentity::executableBasename() const { return corvane::executableBasename(executablePath); }

Json PeerIdentity::toJson() const {
    Json record{
        {kTransportKey, transport}, {kHelperObservedKey, true}, {kPidKey, pid}, {kUidKey, uid}, {kGidKey, gid},
    };
    // The basename is written for readers of the record; fromJson ignores it and the identity
    // derives it again from the path.
    if (!executablePath.empty()) {
        record[std::string(kExecutablePathKey)] = executablePath;
        record[std::string(kExecutableBasenameKey)] = executableBasename();
    }
    if (pin) {
        record[std::string(kStartTimeKey)] = pin->startTimeNanoseconds;
        record[std::string(kExecutableDeviceKey)] = pin->executable.device;
        record[std::string(kExecutableInodeKey)] = pin->executable.inode;
    }
    if (browserOrigin) record[std::string(kBrowserOriginKey)] = *browserOrigin;
    if (browserAdmission) record[std::string(kBrowserAdmissionKey)] = *browserAdmission;
    return record;
}

std::optional<PeerIdentity> PeerIdentity::fromJson(const Json& record) {
    std::optional<std::int64_t> pid = intField(record, kPidKey);
    std::optional<std::uint32_t> uid = unsigned32Field(record, kUidKey);
    std::optional<std::uint32_t> gid = unsigned32Field(record, kGidKey);
    // Checked before the cast below, where 2147483648 would no longer fit in a signed 32-bit pid.
    if (!pid || *pid <= 0 || *pid > std::numeric_limits<std::int32_t>::max() || !uid || !gid) return std::nullopt;
    PeerIdentity peer{textField(record, kTransportKey), static_cast<std::int32_t>(*pid), *uid, *gid,
                      textField(record, kExecutablePathKey), pinOfRecord(record, static_cast<std::int32_t>(*pid)),
                      std::nullopt, std::nullopt};
    if (const Json& origin = memberOrNull(record, kBrowserOriginKey); origin.is_string()) {
        peer.browserOrigin = origin.get<std::string>();
    }
    if (const Json& admission = memberOrNull(record, kBrowserAdmissionKey); admission.is_object()) {
        peer.browserAdmission = admission;
    }
    return peer;
}

PeerIdentity requesterRuntimePeerIdentity(std::string_view transport, std::int32_t observedPID) {
    return pinnedPeer(transport, observedPID, process::PinnedProcess::pin(observedPID));
}

PeerIdentity requesterRuntimePeerIdentity(std::string_view transport) {
    return requesterRuntimePeerIdentity(transport, static_cast<std::int32_t>(getpid()));
}

// Uses the pin taken at accept. Pinning again by number would take whichever process holds the pid
// now.
PeerIdentity requesterRuntimePeerIdentity(std::string_view transport, const xpc::PeerProcess& peer) {
    return pinnedPeer(transport, static_cast<std::int32_t>(peer.pid()), peer.process());
}

}  // namespace corvane
