/*
 * Decides which approved profile, if any, a connected peer may act under. The full route takes the
 * profile list from the active lifecycle record, filters it by status and ids, and lets the
 * observed process chain of the peer decide through the caller guard comparison. The lighter route
 * for browser workers compares recorded names with the peer's user id and program name and does no
 * walk. Anything missing or ambiguous ends as no profile or false.
 */
#include "actuator/core_channel/approved_profiles.hpp"

#include "actuator/core_channel/caller_chain.hpp"
#include "actuator/core_channel/caller_guard.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

namespace {

constexpr std::string_view kBrowserWorkerBasename = "corvane-requester-browser-worker";

// A single element that is not an object disqualifies the whole list. An empty array passes and
// simply yields no profile later.
bool isListOfObjects(const Json& value) {
    if (!value.is_array()) return false;
    for (const Json& element : value) {
        if (!element.is_object()) return false;
    }
    return true;
}

}  // namespace

std::string requesterActorId(const Json& profile) {
    std::string actor = textField(profile, "local_channel_actor_id");
    return actor.empty() ? textField(profile, "requester_app_principal_id") : actor;
}

bool callerGuardMatches(const Json& profile, const PeerIdentity& peer, bool allowEnrollmentBridgeHop,
                        bool allowPendingGuard) {
    const Json* expected = nullptr;
    // A pending guard replaces the stored one instead of being tried beside it: if it does not
    // match, the stored guard is not consulted.
    if (const Json& pending = memberOrNull(profile, "pending_caller_guard"); allowPendingGuard && pending.is_object()) {
        expected = &pending;
    } else if (const Json& stored = memberOrNull(profile, "caller_guard"); stored.is_object()) {
        expected = &stored;
    }
    if (expected == nullptr) return false;
    std::optional<Json> observed =
        observedCallerGuard(peer, textField(profile, "client_profile_id"), *expected, allowEnrollmentBridgeHop);
    return observed && callerGuardAdmits(*expected, *observed);
}

std::optional<Json> exactApprovedRequesterProfile(const Json& profiles, const std::string& profileHint,
                                                  const std::string& actorHint,
                                                  const std::function<bool(const Json&)>& guardMatches) {
    if (!profiles.is_array()) return std::nullopt;
    std::optional<Json> found;
    for (const Json& profile : profiles) {
        // The guard test stays last because it may walk the peer's process chain and read
        // signatures, while the other tests only compare text.
        if (textField(profile, "status") != "active" || textField(profile, "client_profile_id") != profileHint ||
            requesterActorId(profile) != actorHint || !guardMatches(profile)) {
            continue;
        }
        // The scan goes on after a match just to reach this point: with two matching profiles
        // neither is chosen, so the result never depends on their order in the list.
        if (found) return std::nullopt;
        found = profile;
    }
    return found;
}

std::optional<Json> nativeApprovedRequesterProfile(const PeerIdentity& peer, const std::string& profileHint,
                                                   const std::string& actorHint) {
    std::shared_ptr<const Json> lifecycle;
    try {
        // The shared pointer keeps the record alive while `profiles` refers into it. The profile
        // returned is a copy and outlives it.
        lifecycle = sharedActiveRequesterLifecycle();
    } catch (...) {
        return std::nullopt;
    }
    const Json& profiles = memberOrNull(*lifecycle, "approved_profiles");
    if (!isListOfObjects(profiles)) return std::nullopt;
    return exactApprovedRequesterProfile(profiles, profileHint, actorHint,
                                         [&peer](const Json& profile) { return callerGuardMatches(profile, peer); });
}

bool browserCompanionGuardAdmits(const Json& profile, const PeerIdentity& peer) {
    const Json& guard = memberOrNull(profile, "caller_guard");
    if (!guard.is_object()) return false;
    // The recorded id may be a number or digits in text, so 501 and "501" both match a peer with
    // uid 501. A missing or unreadable one refuses.
    std::optional<std::uint64_t> localUid = numberValue(memberOrNull(guard, "local_uid"));
    if (!localUid || peer.uid != *localUid) return false;
    if (textField(guard, "platform") != "macos" || textField(guard, "stable_executable_kind") != "executable") {
        return false;
    }
    if (textField(guard, "requester_profile_id") != textField(profile, "client_profile_id")) return false;
    if (executableBasename(textField(guard, "stable_executable_realpath")) != kBrowserWorkerBasename) return false;
    // The peer's path is resolved first, so the name compared is that of the program itself and
    // not of a link leading to it.
    return executableBasename(resolvedFilePath(peer.executablePath)) == kBrowserWorkerBasename;
}

}  // namespace corvane
