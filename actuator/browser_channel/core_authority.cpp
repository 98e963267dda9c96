#include "actuator/browser_channel/core_authority.hpp"

#include <optional>
#include <vector>

#include "actuator/browser_channel/browser_stages.hpp"
#include "actuator/core_channel/approved_profiles.hpp"
#include "actuator/core_channel/local_channel_registration.hpp"
#include "actuator/core_channel/profile_installation.hpp"
#include "actuator/core_channel/route_allow_list.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "common/failure_stage.hpp"
#include "common/requester_runtime_error.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {

namespace {

constexpr std::string_view kMalformedIntentText = "requester MCP request was malformed";
constexpr std::string_view kEnrollmentNotAuthorizedText = "requester profile enrollment was not authorized";
constexpr std::string_view kEnrollmentFailedText = "requester profile enrollment failed";
constexpr std::string_view kActiveProfileStatus = "active";

// Every refused agent request leaves one line with its reason (the agent's reply says only what was
// refused). One whose answer was lost leaves one too, at a stage of its own: nothing refused it.
constexpr CorvaneFailureStage kAgentRefusalStage = CorvaneFailureStage::secretUseNotAuthorized;
constexpr CorvaneFailureStage kAgentAnswerLostStage = CorvaneFailureStage::coreAnswerNotDelivered;

Json malformedIntentReply() { return Json{{"authorized", false}, {"error", kMalformedIntentText}}; }

Json pairingRefusal(std::string_view reasonCode, std::string_view error, std::string_view reason) {
    corvaneRefusalDiagnostic(kAgentRefusalStage, "agent_pairing_refused", std::string(reasonCode) + ":" + std::string(reason));
    return Json{{"authorized", false}, {"reason_code", reasonCode}, {"error", error}};
}

Json channelUnavailable(std::string_view reason) {
    return pairingRefusal("channel_unavailable", kEnrollmentNotAuthorizedText, reason);
}
Json channelNotApproved(std::string_view reason) {
    return pairingRefusal("channel_not_approved", kEnrollmentNotAuthorizedText, reason);
}
Json approvalNotAdopted(std::string_view reason) {
    return pairingRefusal("channel_approval_not_adopted", kEnrollmentFailedText, reason);
}

// The relay's answer to a failed core request, logged with its precise reason: a refusal; a
// request the core may have taken, its answer lost; or an answer lost where the core took nothing
// (the machine session's, opened before the request, or a read's).
Json relayFailure(const std::exception& error) {
    const auto* ours = dynamic_cast<const CorvaneError*>(&error);
    const auto lost = [ours](RequesterRuntimeErrorCode code) {
        return ours != nullptr && isRequesterRuntimeError(*ours, static_cast<std::int64_t>(code));
    };
    const std::string reason = requesterRuntimeRequestFailureReason(error);
    if (lost(RequesterRuntimeErrorCode::answerLost)) {
        corvaneRefusalDiagnostic(kAgentAnswerLostStage, "agent_request_outcome_unknown", reason);
    } else if (lost(RequesterRuntimeErrorCode::sessionAnswerLost) || lost(RequesterRuntimeErrorCode::readAnswerLost)) {
        corvaneRefusalDiagnostic(kAgentAnswerLostStage, "agent_request_answer_lost", reason);
    } else {
        corvaneRefusalDiagnostic(kAgentRefusalStage, "agent_request_refused", reason);
    }
    return requesterRuntimeRequestFailureReply(error);
}

const Json& objectMember(const Json& object, std::string_view key) {
    const Json& member = memberOrNull(object, key);
    static const Json kNone;
    return member.is_object() ? member : kNone;
}

// The principal the core names and the profile its authorization makes are the same app and actor.
bool principalNamesProfile(const Json& principal, const Json& profile) {
    return requesterActorId(profile) == textField(principal, "local_channel_actor_id") &&
           textField(profile, "client_profile_id") == textField(principal, "client_profile_id");
}

// The active approved profiles of the lifecycle for this client profile whose caller guard the
// peer meets.
std::vector<Json> matchingApprovedProfiles(const Json& lifecycle, const std::string& profileId,
                                           const PeerIdentity& peer) {
    std::vector<Json> matches;
    const Json& profiles = memberOrNull(lifecycle, "approved_profiles");
    if (!profiles.is_array()) return matches;
    for (const Json& profile : profiles) {
        if (!profile.is_object()) continue;
        if (textField(profile, "status") != kActiveProfileStatus) continue;
        if (textField(profile, "client_profile_id") != profileId) continue;
        if (!callerGuardMatches(profile, peer)) continue;
        matches.push_back(profile);
    }
    return matches;
}

// The pairing answer for a client already approved: its actor's principal.
Json alreadyPairedReply(const Json& profile, const std::string& profileId) {
    return Json{{"authorized", true},
                {"result",
                 {{"status", "completed"},
                  {"result",
                   {{"local_channel_actor_principal",
                     {{"local_channel_actor_id", requesterActorId(profile)},
                      {"client_profile_id", profileId},
                      {"status", kActiveProfileStatus}}}}}}}};
}

// The roads of an intent (see the header).
enum class IntentRoad { malformed, pairing, browserCheckpoint, relay };

IntentRoad roadOf(const Json& intent) {
    if (!intent.is_object()) return IntentRoad::malformed;
    if (intent.size() != kRequesterIntentKeys.size()) return IntentRoad::malformed;
    for (std::string_view key : kRequesterIntentKeys) {
        if (!intent.contains(key)) return IntentRoad::malformed;
    }
    const Json& methodValue = intent.at("method");
    const Json& pathValue = intent.at("path");
    if (!methodValue.is_string() || !pathValue.is_string()) return IntentRoad::malformed;
    const std::string method = text::uppercased(methodValue.get<std::string>());
    const std::string& path = pathValue.get_ref<const std::string&>();
    if (method == "POST" && path == kRequesterAppConnectPath) return IntentRoad::pairing;
    if (method == "POST" && setContains(requesterBrowserCheckpointPaths, path)) return IntentRoad::browserCheckpoint;
    return IntentRoad::relay;
}

}  // namespace

RequesterCoreAuthority::RequesterCoreAuthority(const std::string& configPath, PeerIdentity peer,
                                               RequesterCoreChannelServices services,
                                               RequesterBrowserCheckpoint checkpoint)
    : configPath_(normalizedConfigPath(configPath)),
      peer_(std::move(peer)),
      services_(std::move(services)),
      checkpoint_(std::move(checkpoint)) {}

void RequesterCoreAuthority::submitMCPRequest(const Json& intent, const std::function<void(const Json&)>& reply) {
    // A relay waits for nothing but the core's answer: its checks and those of the pollers its
    // authorized reply starts share one reading of the lifecycle record. The other roads read
    // afresh: a checkpoint waits on the browser, a pairing stores.
    std::optional<RequesterLifecycleRequestScope> oneReading;
    if (roadOf(intent) == IntentRoad::relay) oneReading.emplace();
    Json answered;
    try {
        answered = answer(intent);
    } catch (...) {
        // Every road builds its own refusal; this only keeps the promise of exactly one reply.
        answered = Json{{"authorized", false}, {"error", "requester request failed"}};
    }
    reply(answered);
}

Json RequesterCoreAuthority::answer(const Json& intent) {
    const IntentRoad road = roadOf(intent);
    if (road == IntentRoad::malformed) return malformedIntentReply();
    const std::string method = text::uppercased(intent.at("method").get<std::string>());
    const std::string& path = intent.at("path").get_ref<const std::string&>();
    if (road == IntentRoad::pairing) return pairing(intent);
    if (road == IntentRoad::browserCheckpoint) return browserCheckpoint(intent, path);
    return relay(intent, method, path);
}

Json RequesterCoreAuthority::withSession(const std::function<Json(RequesterMachineSession&)>& use) {
    RequesterMachineSession lent;
    {
        std::lock_guard guard(sessionLock_);
        lent = session_;
    }
    // Whatever the request left, a new session included, is kept even when it then failed.
    struct GiveBack {
        RequesterCoreAuthority& owner;
        RequesterMachineSession& session;
        ~GiveBack() {
            std::lock_guard guard(owner.sessionLock_);
            owner.session_ = session;
        }
    } giveBack{*this, lent};
    return use(lent);
}

// The intent's key set was checked, so every relayed member is present.
Json RequesterCoreAuthority::relay(const Json& intent, const std::string& method, const std::string& path) {
    const Json request{
        {"capability", kCapabilityMCP},
        {"method", method},
        {"path", path},
        {"query", intent.at("query")},
        {"body", intent.at("payload")},
        {"client_profile_id", intent.at("client_profile_id")},
        {"local_channel_actor_id", intent.at("local_channel_actor_id")},
    };
    try {
        // A relay waits for nothing but the core's answer, after its checks: they share one
        // reading of the lifecycle record.
        RequesterLifecycleRequestScope oneReading;
        // Answered before the agent's controller stops waiting, whatever the core does.
        RequesterAgentRelayDeadline withinTheAgentsWait;
        return withSession([&](RequesterMachineSession& session) {
            return requesterRuntimeCoreRequest(request, configPath_, peer_, session, services_);
        });
    } catch (const std::exception& error) {
        return relayFailure(error);
    }
}

Json RequesterCoreAuthority::browserCheckpoint(const Json& intent, const std::string& path) {
    if (!checkpoint_) return requesterBrowserStageReply("browser_unavailable");
    try {
        return withSession([&](RequesterMachineSession& session) {
            RequesterBrowserCheckpointRequest request{intent, path, configPath_, peer_, session, services_};
            return checkpoint_(request);
        });
    } catch (const std::exception& error) {
        return requesterRuntimeRequestFailureReply(error);
    }
}

Json RequesterCoreAuthority::pairing(const Json& intent) {
    if (!secure_enclave::platformCustodyAvailable()) return channelUnavailable("platform_custody_unavailable");
    Json lifecycle;
    try {
        lifecycle = activeRequesterLifecycle();
    } catch (...) {
        return channelUnavailable("no_active_lifecycle_record");
    }

    const std::string profileId = textField(intent, "client_profile_id");
    const std::vector<Json> matches = matchingApprovedProfiles(lifecycle, profileId, peer_);
    if (matches.size() == 1) return alreadyPairedReply(matches.front(), profileId);
    if (matches.size() > 1) return channelNotApproved("several_approved_profiles_match");

    Json body;
    try {
        body = requesterProfileEnrollmentBody(intent, peer_, lifecycle);
    } catch (...) {
        return channelNotApproved("connect_body_unavailable");
    }
    const Json request{{"capability", kCapabilityPairing},
                       {"method", "POST"},
                       {"path", kRequesterAppConnectPath},
                       {"query", Json::object()},
                       {"body", std::move(body)}};
    try {
        RequesterAgentRelayDeadline withinTheAgentsWait;
        Json connected = withSession([&](RequesterMachineSession& session) {
            return requesterRuntimeCoreRequest(request, configPath_, peer_, session, services_);
        });
        if (memberOrNull(connected, "authorized") != true) return approvalNotAdopted("core_did_not_authorize");
        const Json& answer = objectMember(objectMember(connected, "result"), "result");
        const Json& principal = objectMember(answer, "local_channel_actor_principal");
        const Json& authorization = objectMember(answer, "requester_profile_authorization");
        // The core has not approved this app (yet): its answer carries no authorization.
        if (!principal.is_object() || !authorization.is_object()) return approvalNotAdopted("core_did_not_approve");
        // The principal must name the profile the authorization makes before anything is
        // installed: a mismatch then leaves the lifecycle record as it was.
        RequesterProfileEnrollment verified;
        try {
            verified = verifyRequesterProfileEnrollment(authorization, peer_);
        } catch (...) {
            return approvalNotAdopted("profile_authorization_rejected");
        }
        if (!principalNamesProfile(principal, verified.profile)) return approvalNotAdopted("principal_names_another_profile");
        installApprovedRequesterProfile(authorization, peer_);
        return connected;
    } catch (const std::exception& error) {
        return approvalNotAdopted(requesterRuntimeRequestFailureReason(error));
    }
}

}  // namespace corvane
