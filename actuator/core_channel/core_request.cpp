#include "actuator/core_channel/core_request.hpp"

#include <algorithm>
#include <array>

#include "actuator/core_channel/core_configuration.hpp"
#include "actuator/core_channel/http_json.hpp"
#include "actuator/core_channel/machine_identity_signature.hpp"
#include "actuator/core_channel/machine_request_proof.hpp"
#include "actuator/core_channel/route_allow_list.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "common/agent_request_limits.hpp"
#include "common/request_outcome_unknown.hpp"
#include "common/requester_runtime_error.hpp"
#include "platform/clock/clock.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {

namespace {

constexpr std::string_view kSessionChallengePath = "/v1/machine-seed/session-challenge";
constexpr std::string_view kSessionExchangePath = "/v1/machine-seed/session-exchange";
constexpr std::string_view kAuthenticatedTransport = "authenticated_xpc";
constexpr std::array<std::string_view, 7> kCoreRequestKeys{
    "capability", "method", "path", "query", "body", "client_profile_id", "local_channel_actor_id"};

CorvaneError runtimeError(RequesterRuntimeErrorCode code) { return requesterRuntimeError(code); }

const Json* textMember(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &*it : nullptr;
}

// One exchange of a machine session's opening. Its answer lost is no request the core may have
// taken: at most a challenge or a session nobody holds, while the request itself never left.
Json sessionExchange(const RequesterRuntimeCoreConfiguration& configuration, std::string_view path, const Json& body) {
    try {
        return requesterRuntimeHTTPJSON(configuration.baseURL, "POST", std::string(path), Json::object(), body,
                                        configuration.tenantHeaders);
    } catch (const CorvaneError& error) {
        if (isRequesterRuntimeError(error, static_cast<std::int64_t>(RequesterRuntimeErrorCode::answerLost))) {
            throw runtimeError(RequesterRuntimeErrorCode::sessionAnswerLost);
        }
        throw;
    }
}

// Opens a new machine session: challenge, the rebuilt message signed with the machine identity
// key, exchange. The session is stored as soon as the exchange answers.
void openMachineSession(const RequesterRuntimeCoreConfiguration& configuration, RequesterMachineSession& session) {
    const Json challengeReply =
        sessionExchange(configuration, kSessionChallengePath, Json{{"machine_seed_id", configuration.seededMachineId}});
    const Json& challenge = memberOrNull(challengeReply, "challenge");
    const Json* challengeId = challenge.is_object() ? textMember(challenge, "challenge_id") : nullptr;
    const Json* challengeNonce = challenge.is_object() ? textMember(challenge, "challenge_nonce") : nullptr;
    const Json* message = textMember(challengeReply, "message");
    if (challengeId == nullptr || challengeNonce == nullptr || message == nullptr) {
        throw runtimeError(RequesterRuntimeErrorCode::sessionChallengeInvalid);
    }
    const std::string expected = seededMachineSessionMessage(configuration.seededMachineId,
                                                             challengeId->get<std::string>(),
                                                             challengeNonce->get<std::string>());
    if (message->get<std::string>() != expected) throw runtimeError(RequesterRuntimeErrorCode::sessionChallengeInvalid);
    if (!secure_enclave::platformCustodyAvailable()) {
        throw runtimeError(RequesterRuntimeErrorCode::sessionChallengeInvalid);
    }

    // The key's stored representation is wiped there on every way out, a failed restore included.
    const Bytes signature = requesterMachineIdentitySignature(bytesOf(expected));

    const Json exchangeReply = sessionExchange(configuration, kSessionExchangePath,
                                               Json{{"machine_seed_id", configuration.seededMachineId},
                                                    {"challenge_id", challengeId->get<std::string>()},
                                                    {"signature", standardBase64Encode(signature)}});
    const Json* token = textMember(exchangeReply, "access_token");
    const std::optional<std::int64_t> expiresAt = intField(exchangeReply, "expires_at_epoch_ms");
    if (token == nullptr || !expiresAt || token->get<std::string>().empty()) {
        throw runtimeError(RequesterRuntimeErrorCode::sessionExchangeInvalid);
    }
    session.token = token->get<std::string>();
    session.expiresAtEpochMs = *expiresAt;
}

// The route a core request record names, once its members and the capability's allow list pass.
struct CoreRoute {
    std::string capability;
    std::string method;
    std::string path;
};

// Only the record's known members, the three texts, a route the capability allows, over the
// authenticated transport.
CoreRoute allowedRoute(const Json& request, const PeerIdentity& peer) {
    if (!request.is_object()) throw runtimeError(RequesterRuntimeErrorCode::coreRequestMalformed);
    for (auto it = request.begin(); it != request.end(); ++it) {
        if (std::find(kCoreRequestKeys.begin(), kCoreRequestKeys.end(), it.key()) == kCoreRequestKeys.end()) {
            throw runtimeError(RequesterRuntimeErrorCode::coreRequestMalformed);
        }
    }
    const Json* capability = textMember(request, "capability");
    const Json* methodText = textMember(request, "method");
    const Json* pathText = textMember(request, "path");
    if (capability == nullptr || methodText == nullptr || pathText == nullptr) {
        throw runtimeError(RequesterRuntimeErrorCode::coreRequestMalformed);
    }
    CoreRoute route{capability->get<std::string>(), text::uppercased(methodText->get<std::string>()),
                    pathText->get<std::string>()};
    if (!requesterRuntimeCapabilityAllows(route.capability, route.method, route.path) ||
        peer.transport != kAuthenticatedTransport) {
        throw runtimeError(RequesterRuntimeErrorCode::routeNotAllowed);
    }
    return route;
}

// An MCP request goes out as an approved profile and actor of this peer, with the machine's proof
// of the request in its headers.
void addMachineProofHeaders(const Json& request, const PeerIdentity& peer, const CoreRoute& route, const Json& query,
                            const Json& body, const RequesterCoreChannelServices& services, HTTPHeaders& headers) {
    const std::string profileId = textField(request, "client_profile_id");
    const std::string actorId = textField(request, "local_channel_actor_id");
    if (profileId.empty() || actorId.empty() || !services.approvedProfile ||
        !services.approvedProfile(peer, profileId, actorId)) {
        throw runtimeError(RequesterRuntimeErrorCode::channelNotAdmitted);
    }
    const Json proofRequest{{"method", route.method}, {"path", route.path}, {"params", query}, {"json_body", body}};
    const Json outcome = nativeMachineProofHeaders(proofRequest, profileId, actorId, services);
    const Json& proofHeaders = memberOrNull(outcome, "headers");
    if (memberOrNull(outcome, "authorized") != true || !proofHeaders.is_object()) {
        throw runtimeError(RequesterRuntimeErrorCode::machineProofUnavailable);
    }
    for (auto it = proofHeaders.begin(); it != proofHeaders.end(); ++it) {
        headers[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
    }
}

// What a relayed agent request's failure says of the core. A read (GET) changes nothing there, so
// its answer lost is no request the core may have taken. Anything else that left may have been
// taken when its answer was lost, and also when something in front of the core (a proxy, a load
// balancer) answered in its place that the core failed, was unavailable or too slow: the request
// may have reached the core all the same. None: the error says it as it is.
std::optional<CorvaneError> restatedRelayFailure(const CoreRoute& route, const CorvaneError& error) {
    if (route.capability != kCapabilityMCP || error.domain() != kRequesterRuntimeErrorDomain) return std::nullopt;
    if (route.method == "GET") {
        if (error.code() != static_cast<std::int64_t>(RequesterRuntimeErrorCode::answerLost)) return std::nullopt;
        return runtimeError(RequesterRuntimeErrorCode::readAnswerLost);
    }
    const bool gatewayFailure = error.code() == 502 || error.code() == 503 || error.code() == 504;
    if (!gatewayFailure) return std::nullopt;
    return runtimeError(RequesterRuntimeErrorCode::answerLost);
}

}  // namespace

std::string seededMachineSessionMessage(const std::string& seededMachineId, const std::string& challengeId,
                                        const std::string& challengeNonce) {
    return "brindell_worker_session:" + seededMachineId + ":" + challengeId + ":" + challengeNonce;
}

Json requesterRuntimeCoreRequest(const Json& request, const std::string& configPath, const PeerIdentity& peer,
                                 RequesterMachineSession& session, const RequesterCoreChannelServices& services,
                                 bool retryAfterUnauthorized) {
    // A core request waits for nothing but the core's answer: its checks (the active record, the
    // approved profile, the machine's proof) share one reading of the lifecycle record, or the
    // reading of the request it is part of.
    RequesterLifecycleRequestScope oneReading;
    std::shared_ptr<const Json> lifecycle;
    try {
        lifecycle = sharedActiveRequesterLifecycle();
    } catch (...) {
        throw runtimeError(RequesterRuntimeErrorCode::transportFailed);
    }
    const CoreRoute route = allowedRoute(request, peer);
    const RequesterRuntimeCoreConfiguration configuration = requesterRuntimeCoreConfiguration(configPath, *lifecycle);

    const std::int64_t now = currentClock().wallMilliseconds();
    if (!session.token || now + kMachineSessionRenewalMarginMillis >= session.expiresAtEpochMs) {
        openMachineSession(configuration, session);
    }

    HTTPHeaders headers = configuration.tenantHeaders;
    headers["Authorization"] = "Bearer " + *session.token;

    const Json& queryMember = memberOrNull(request, "query");
    const Json query = queryMember.is_object() ? queryMember : Json::object();
    const Json& bodyMember = memberOrNull(request, "body");
    if (route.capability == kCapabilityMCP) {
        addMachineProofHeaders(request, peer, route, query, bodyMember, services, headers);
    }

    const std::optional<Json> body = bodyMember.is_object() ? std::optional<Json>(bodyMember) : std::nullopt;
    try {
        Json reply = requesterRuntimeHTTPJSON(configuration.baseURL, route.method, route.path, query, body, headers);
        return Json{{"authorized", true}, {"result", std::move(reply)}};
    } catch (const CorvaneError& error) {
        if (!retryAfterUnauthorized || !error.is(kRequesterRuntimeErrorDomain, 401)) {
            if (std::optional<CorvaneError> restated = restatedRelayFailure(route, error)) throw *restated;
            throw;
        }
    }
    // The core forgot the session: open a new one and try once more.
    session = RequesterMachineSession{};
    return requesterRuntimeCoreRequest(request, configPath, peer, session, services, false);
}

RequesterAgentRelayDeadline::RequesterAgentRelayDeadline()
    : RequesterCoreExchangeDeadline(agentWaitMilliseconds(kAgentRelayLimitMilliseconds)) {}

std::string requesterRuntimeRequestFailureReason(const std::exception& error) {
    const auto* ours = dynamic_cast<const CorvaneError*>(&error);
    if (ours == nullptr) return "request_failed";
    if (ours->domain() != kRequesterRuntimeErrorDomain) return "custody_unavailable";
    switch (static_cast<RequesterRuntimeErrorCode>(ours->code())) {
        case RequesterRuntimeErrorCode::channelNotAdmitted:
            return "no_approved_profile_for_caller";
        case RequesterRuntimeErrorCode::machineProofUnavailable:
            return "machine_request_proof_unavailable";
        case RequesterRuntimeErrorCode::answerLost:
            return "core_answer_lost";
        case RequesterRuntimeErrorCode::sessionAnswerLost:
            return "machine_session_answer_lost";
        case RequesterRuntimeErrorCode::readAnswerLost:
            return "core_answer_lost_for_a_read";
        case RequesterRuntimeErrorCode::routeNotAllowed:
            return "route_not_allowed";
        case RequesterRuntimeErrorCode::configurationInvalid:
            return "configuration_not_bound_to_custody";
        case RequesterRuntimeErrorCode::sessionChallengeInvalid:
        case RequesterRuntimeErrorCode::sessionExchangeInvalid:
            return "machine_session_refused";
        case RequesterRuntimeErrorCode::transportFailed:
            return "core_unreachable_or_custody_inactive";
        default:
            break;
    }
    if (ours->code() >= 100 && ours->code() <= 599) return "core_answered_http_" + std::to_string(ours->code());
    return "request_failed";
}

Json requesterRuntimeRequestFailureReply(const std::exception& error) {
    const auto* runtime = dynamic_cast<const CorvaneError*>(&error);
    if (runtime != nullptr && runtime->domain() == kRequesterRuntimeErrorDomain) {
        const std::int64_t code = runtime->code();
        if (code == static_cast<std::int64_t>(RequesterRuntimeErrorCode::channelNotAdmitted) ||
            code == static_cast<std::int64_t>(RequesterRuntimeErrorCode::machineProofUnavailable)) {
            return Json{{"authorized", false},
                        {"reason_code", "channel_not_admitted"},
                        {"error", "this app/channel is not admitted on this Mac"}};
        }
        if (code == 401) {
            return Json{{"authorized", false},
                        {"reason_code", "channel_not_recognized"},
                        {"error", "this app/channel is no longer connected to Corvane"}};
        }
        if (code == static_cast<std::int64_t>(RequesterRuntimeErrorCode::answerLost)) return requestOutcomeUnknownReply();
    }
    return Json{{"authorized", false}, {"error", "requester request failed"}};
}

}  // namespace corvane
