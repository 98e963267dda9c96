#pragma once

// The native machine request proof: what an agent request to the core carries in its header,
// signed with the machine identity key. It binds the request (method, path, canonical query, body
// digest) to this machine, its core, the requester profile, the profile store and this run of the
// actuator, for two minutes.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "actuator/core_channel/core_channel_services.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "platform/json/json.hpp"

namespace corvane {

inline constexpr std::string_view kNativeMachineRequestProofType = "corvane.native_machine_request_proof.v1";
inline constexpr std::string_view kNativeMachineRequestProofPurpose = "ordinary_request_admission";
// How long a request proof is good for: long enough for the slowest request to reach the core,
// short enough that a captured header is soon worthless.
inline constexpr std::int64_t kNativeMachineRequestProofLifetimeMillis = 120000;

// The outcome record: {authorized true, available true, keyAlgorithm, headers {proof header: value},
// proof_sha256, exact_use_proof_sha256}, or {authorized false, error} when refused before signing,
// or {authorized false, available false, keyAlgorithm, error} when refused at signing. Never throws.
// coreRequest: method, path, params (query object), json_body (any value, or null). A secret-action
// request is registered through `registerPendingGrant` before the outcome is returned.
Json nativeMachineProofHeaders(const Json& coreRequest, const std::string& profileId, const std::string& actorId,
                               const RequesterCoreChannelServices& services);

// The 19 unsigned fields from their sources (the part that needs no custody), or the refusal text.
struct NativeMachineProofSources {
    const Json& lifecycle;         // the active lifecycle record
    const RequesterLifecycleAuthorityBinding& authorityBinding;
    std::string helperSessionEpoch;
    std::int64_t nowMillis = 0;
    std::string requestNonce;
};
std::variant<Json, std::string> unsignedNativeMachineProof(const Json& coreRequest, const std::string& profileId,
                                                           const std::string& actorId,
                                                           const NativeMachineProofSources& sources);

}  // namespace corvane
