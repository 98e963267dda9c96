// The approved browser profile of a channel: towards the core every browser channel is a requester
// app of its own, the browser companion, with an approved requester profile in the lifecycle
// record bound to the exact browser runtime, the actuator's runtime digest and the browser worker
// executable. At every hello the profile is found by exact match, else rebound in place when only
// the runtime changed, else enrolled with the core.

#include <optional>
#include <vector>

#include "actuator/browser_channel/browser_actuator.hpp"
#include "actuator/core_channel/approved_profiles.hpp"
#include "actuator/core_channel/local_channel_registration.hpp"
#include "actuator/core_channel/profile_installation.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/exact_use/payload_matching.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "actuator/runtime/stable_file_read.hpp"
#include "common/failure_stage.hpp"

namespace corvane {
namespace {

// How many times a rebinding reads, rebinds and stores again after another writer changed the
// lifecycle record in between (a second browser's hello, an enrollment, a vault-pin advance).
// Those writes are rare, so a few attempts always suffice unless something rewrites the record
// continuously, which is then refused.
constexpr int kBrowserProfileRebindAttempts = 4;

// Hex digits of the stable scope's digest kept in a profile id: 80 bits, so two browser and
// extension identities of one machine never share an id.
constexpr std::size_t kBrowserProfileIDDigestDigits = 20;

// The owner of programs installed for every user.
constexpr std::uint32_t kRootUserID = 0;

constexpr std::string_view kBrowserProfileIDPrefix = "browser_";
constexpr std::string_view kBrowserCompanionProfile = "browser_companion";

std::string expectedExtensionOrigin(const RequesterBrowserExtensionAdmission& admission) {
    return "chrome-extension://" + admission.extensionID + "/";
}

// The lifecycle record's approved profiles when they are an array of objects, else none.
std::vector<Json> approvedProfilesOf(const Json& lifecycle) {
    const Json& listed = memberOrNull(lifecycle, "approved_profiles");
    if (!listed.is_array()) return {};
    for (const Json& profile : listed) {
        if (!profile.is_object()) return {};
    }
    return std::vector<Json>(listed.begin(), listed.end());
}

// Rules shared by the exact match and the rebinding: an active profile of this id whose guard
// admits the worker, bound to this extension.
bool belongsToThisBrowser(const Json& profile, const std::string& profileID, const PeerIdentity& peer,
                          const RequesterBrowserExtensionAdmission& admission) {
    if (trimText(memberOrNull(profile, "status")) != "active") return false;
    if (trimText(memberOrNull(profile, "client_profile_id")) != profileID) return false;
    if (!browserCompanionGuardAdmits(profile, peer)) return false;
    const Json& binding = memberOrNull(profile, "browser_binding");
    if (!binding.is_object() || !memberOrNull(binding, "browser_runtime").is_object()) return false;
    return trimText(memberOrNull(binding, "expected_origin")) == expectedExtensionOrigin(admission) &&
           trimText(memberOrNull(binding, "extension_id")) == admission.extensionID;
}

bool isExactMatch(const Json& profile, const std::string& profileID, const std::string& workerSHA256,
                  const Json& lifecycle, const PeerIdentity& peer,
                  const RequesterBrowserExtensionAdmission& admission) {
    if (!belongsToThisBrowser(profile, profileID, peer, admission)) return false;
    const Json& binding = profile.at("browser_binding");
    const std::optional<Bytes> runtime = canonicalJSONDataOrNone(binding.at("browser_runtime"));
    const std::optional<Bytes> scope = canonicalJSONDataOrNone(admission.authorizationScope());
    if (!runtime || !scope || *runtime != *scope) return false;
    return trimText(memberOrNull(binding, "runtime_digest")) ==
               trimText(memberOrNull(lifecycle, "requester_runtime_digest")) &&
           trimText(memberOrNull(binding, "worker_sha256")) == workerSHA256;
}

bool isRebindCandidate(const Json& profile, const std::string& profileID, const PeerIdentity& peer,
                       const RequesterBrowserExtensionAdmission& admission) {
    if (!belongsToThisBrowser(profile, profileID, peer, admission)) return false;
    const Json stable = RequesterBrowserExtensionAdmission::stableScope(profile.at("browser_binding").at("browser_runtime"));
    return exactCanonicalEqual(stable, admission.stableApprovalScope());
}

// The positions of the rebinding candidates in the record's profile list.
std::vector<std::size_t> rebindCandidates(const std::vector<Json>& profiles, const std::string& profileID,
                                          const PeerIdentity& peer,
                                          const RequesterBrowserExtensionAdmission& admission) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        if (isRebindCandidate(profiles[i], profileID, peer, admission)) positions.push_back(i);
    }
    return positions;
}

// No single profile to rebind: logs why, with the number of active bound profiles of the record.
void noteNoSingleCandidate(const std::vector<Json>& profiles, std::size_t candidates) {
    std::int64_t bound = 0;
    for (const Json& profile : profiles) {
        if (memberOrNull(profile, "browser_binding").is_object() && trimText(memberOrNull(profile, "status")) == "active") {
            ++bound;
        }
    }
    corvaneDiagnostic(CorvaneFailureStage::browserNotAdmitted,
                      candidates == 0 ? "profile_refresh_no_candidate" : "profile_refresh_ambiguous", bound);
}

}  // namespace

CorvaneError browserProfileError(std::string_view reasonCode) {
    corvaneDiagnostic(CorvaneFailureStage::browserNotAdmitted, reasonCode);
    return requesterLifecycleAuthenticationError();
}

Json CorvaneBrowserActuator::browserBinding(const Json& lifecycle, const std::string& workerSHA256) const {
    return Json{{"expected_origin", expectedExtensionOrigin(admission_)},
                {"extension_id", admission_.extensionID},
                {"browser_runtime", admission_.authorizationScope()},
                {"runtime_digest", trimText(memberOrNull(lifecycle, "requester_runtime_digest"))},
                {"worker_sha256", workerSHA256}};
}

RequesterBrowserProfileIdentity CorvaneBrowserActuator::browserProfileIdentity() const {
    const std::string scopeDigest = sha256Hex(canonicalJSONData(admission_.stableApprovalScope()));
    const std::string& workerPath = peer_.executablePath;
    if (workerPath.empty()) throw browserProfileError("profile_worker_path_unreadable");
    std::string workerSHA256;
    try {
        // Hashed as it is read, with the file's stability checks: the worker executable is hashed
        // at every hello and is never held whole in memory. An installed worker belongs to root, a
        // development build to the user; a file anyone else owns or can write may have been
        // replaced by someone else.
        workerSHA256 = requesterStableRegularFileSHA256(workerPath, {peer_.uid, kRootUserID});
    } catch (const std::exception&) {
        throw browserProfileError("profile_worker_path_unreadable");
    }
    return RequesterBrowserProfileIdentity{
        std::string(kBrowserProfileIDPrefix) + scopeDigest.substr(0, kBrowserProfileIDDigestDigits),
        std::move(workerSHA256)};
}

std::optional<Json> CorvaneBrowserActuator::approvedBrowserProfile(const Json& lifecycle, const std::string& profileID,
                                                                   const std::string& workerSHA256) const {
    std::optional<Json> match;
    for (const Json& profile : approvedProfilesOf(lifecycle)) {
        if (!isExactMatch(profile, profileID, workerSHA256, lifecycle, peer_, admission_)) continue;
        if (match) return std::nullopt;
        match = profile;
    }
    return match;
}

std::optional<Json> CorvaneBrowserActuator::refreshedBrowserProfile(const Json& lifecycle, const std::string& profileID,
                                                                    const std::string& workerSHA256) const {
    const std::vector<Json> profiles = approvedProfilesOf(lifecycle);
    const std::size_t candidates = rebindCandidates(profiles, profileID, peer_, admission_).size();
    if (candidates != 1) {
        noteNoSingleCandidate(profiles, candidates);
        return std::nullopt;
    }

    // The record read at the start of the hello may be stale by now: the rebinding is made again on
    // the record as it stands and stored only if nothing was written since it was read, so a
    // concurrent hello, enrollment or vault-pin advance is never overwritten.
    for (int attempt = 1;; ++attempt) {
        try {
            // The expectation is read before the record: a write in between makes the store
            // conflict instead of being lost.
            const RequesterLifecycleWriteExpectation expectation = requesterLifecycleWriteExpectation();
            Json current = activeRequesterLifecycle();
            if (std::optional<Json> rebound = approvedBrowserProfile(current, profileID, workerSHA256)) {
                return rebound;  // another hello of this browser rebound it meanwhile
            }
            const std::vector<Json> currentProfiles = approvedProfilesOf(current);
            const std::vector<std::size_t> positions = rebindCandidates(currentProfiles, profileID, peer_, admission_);
            if (positions.size() != 1) {
                // The record changed since the hello read it (the profile was revoked or removed,
                // or another joined it): the record as it stands decides, as at the first read, and
                // the hello goes on to the enrollment.
                noteNoSingleCandidate(currentProfiles, positions.size());
                return std::nullopt;
            }
            Json& profile = current["approved_profiles"][positions.front()];
            // The runtime, the actuator's runtime digest and the worker change; every other member
            // of the binding stays.
            const Json currentBinding = browserBinding(current, workerSHA256);
            Json& binding = profile["browser_binding"];
            for (const char* key : {"browser_runtime", "runtime_digest", "worker_sha256"}) {
                binding[key] = currentBinding.at(key);
            }
            const Json rebound = profile;
            storeRequesterLifecycleRecordAtomically(current, nullptr, expectation);
            return rebound;
        } catch (const RequesterLifecycleWriteConflict&) {
            if (attempt >= kBrowserProfileRebindAttempts) throw browserProfileError("profile_refresh_store_failed");
        } catch (const std::exception&) {
            // Any other failure of reading or storing is this step's failure.
            throw browserProfileError("profile_refresh_store_failed");
        }
    }
}

RequesterApprovedBrowserProfile CorvaneBrowserActuator::enrollApprovedBrowserProfile(const std::string& profileID,
                                                                                     const std::string& workerSHA256,
                                                                                     const Json& lifecycle) {
    const Json intent{
        {"client_profile_id", profileID},
        {"local_channel_actor_id", ""},
        {"payload",
         Json{{"requested_display_name", "Corvane " + admission_.browserName()},
              {"requested_note", nullptr},
              {"requested_profile", kBrowserCompanionProfile},
              {"requested_tags", Json::array({kBrowserCompanionProfile})},
              {"requested_metadata", Json{{"native_browser_binding", browserBinding(lifecycle, workerSHA256)}}},
              {"requested_app_identifier", admission_.browserIdentifier}}},
    };
    const Json body = requesterProfileEnrollmentBody(intent, peer_, lifecycle);
    const Json reply = coreRequestOnSession(Json{{"capability", "pairing"},
                                                 {"method", "POST"},
                                                 {"path", kRequesterAppConnectPath},
                                                 {"query", Json::object()},
                                                 {"body", body}});

    const Json& answer = memberOrNull(reply, "result");
    const Json& result = memberOrNull(answer, "result");
    const Json& authorization = memberOrNull(result, "requester_profile_authorization");
    if (!answer.is_object() || !result.is_object() || !authorization.is_object()) {
        throw browserProfileError("profile_enrollment_awaiting_approval");
    }
    try {
        installApprovedRequesterProfile(authorization, peer_);
    } catch (const std::exception&) {
        throw browserProfileError("profile_authorization_install_rejected");
    }
    const Json installed = activeRequesterLifecycle();
    std::optional<Json> profile = approvedBrowserProfile(installed, profileID, workerSHA256);
    if (!profile) throw browserProfileError("profile_installed_but_unusable");
    return RequesterApprovedBrowserProfile{std::move(*profile), profileID};
}

RequesterApprovedBrowserProfile CorvaneBrowserActuator::ensureApprovedBrowserProfile() {
    const RequesterBrowserProfileIdentity identity = browserProfileIdentity();
    Json lifecycle;
    try {
        lifecycle = activeRequesterLifecycle();
    } catch (const std::exception&) {
        throw browserProfileError("profile_lifecycle_unavailable");
    }
    if (std::optional<Json> profile = approvedBrowserProfile(lifecycle, identity.profileID, identity.workerSHA256)) {
        return RequesterApprovedBrowserProfile{std::move(*profile), identity.profileID};
    }
    if (std::optional<Json> profile = refreshedBrowserProfile(lifecycle, identity.profileID, identity.workerSHA256)) {
        return RequesterApprovedBrowserProfile{std::move(*profile), identity.profileID};
    }
    return enrollApprovedBrowserProfile(identity.profileID, identity.workerSHA256, lifecycle);
}

}  // namespace corvane
