#pragma once

// The single authenticated road from a local channel to the core: allow-list, configuration bound
// to the active lifecycle record, machine session, the request proof for agent routes, the request,
// and one more attempt under a new session when the core answers 401.
//
// Thread contract: nothing is locked here. The machine session belongs to the calling object, which
// must not run two core requests with the same session at once; the call blocks its thread while
// it talks to the core (at most three exchanges, six with the retry).

#include <cstdint>
#include <optional>
#include <string>

#include "actuator/core_channel/core_channel_services.hpp"
#include "actuator/core_channel/http_json.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// A session is opened anew once fewer than this many milliseconds of it remain: a request started
// on it must still find it valid at the core.
inline constexpr std::int64_t kMachineSessionRenewalMarginMillis = 60000;

// The machine session a calling object keeps: a token (none at first) and its expiry (0 at first).
struct RequesterMachineSession {
    std::optional<std::string> token;
    std::int64_t expiresAtEpochMs = 0;
};

// "brindell_worker_session:<seeded machine id>:<challenge id>:<challenge nonce>", signed as UTF-8.
std::string seededMachineSessionMessage(const std::string& seededMachineId, const std::string& challengeId,
                                        const std::string& challengeNonce);

// Sends one core request record (capability, method, path, query, body, client_profile_id,
// local_channel_actor_id) for the peer; returns {authorized true, result: the core's reply}.
// Throws "CorvaneRequesterRuntime" 62 to 72 or an HTTP status, or the custody, file and JSON
// errors unchanged. 'Answer lost' (70) is thrown only where the core may have taken the request
// itself: never for the machine session's opening (71), nor for an agent's read (72); and for an
// agent's request that changes something, a 502, 503 or 504 (something in front of the core
// answering for it) is 'answer lost' too.
Json requesterRuntimeCoreRequest(const Json& request, const std::string& configPath, const PeerIdentity& peer,
                                 RequesterMachineSession& session, const RequesterCoreChannelServices& services,
                                 bool retryAfterUnauthorized = true);

// The deadline of one relayed agent request: every exchange with the core it needs ends within the
// agents' relay limit (common/agent_request_limits.hpp), so the agent is answered before its
// controller stops waiting. Thread contract: RequesterCoreExchangeDeadline's.
class RequesterAgentRelayDeadline : public RequesterCoreExchangeDeadline {
public:
    RequesterAgentRelayDeadline();
};

// The refusal an agent sees for an error of the core request; for a request whose answer was lost,
// the answer that the core may have taken it (common/request_outcome_unknown.hpp).
Json requesterRuntimeRequestFailureReply(const std::exception& error);

// The reason of that refusal for the log line, more precise than the reply ("no_approved_profile_for_caller",
// "core_answered_http_403", "core_answer_lost", …).
std::string requesterRuntimeRequestFailureReason(const std::exception& error);

}  // namespace corvane
