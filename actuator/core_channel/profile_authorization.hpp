#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/json/json.hpp"

namespace corvane {

// The requester profile enrollment authorization: the trusted operation authorization the core
// hands back once an enrollment was approved, signed with the P-256 key of the signer device named
// in the active lifecycle record, and the approved profile made from it. Pure functions; every
// refusal is the generic lifecycle error, except a malformed public key or DER signature (the
// decoder's own error) and a canonical JSON failure, which pass through.

inline constexpr std::string_view kTrustedOperationAuthorizationType = "corvane.trusted_operation_authorization.v1";
inline constexpr std::string_view kRequesterProfileEnrollmentCapability = "requester_profile_enrollment";
inline constexpr std::string_view kApproveOnceDecision = "approve_once";
inline constexpr std::string_view kLocalChannelActorEnrollmentEffect = "local_channel_actor_enrollment";

// The keys of an authorization besides "signature", no more and no fewer.
inline constexpr std::array<std::string_view, 22> kRequesterProfileAuthorizationKeys{
    "type", "version", "capability_kind", "decision", "tenant_id", "vault_id", "core_base_url",
    "seeded_machine_id", "signer_device_id", "signing_key_id", "signing_key_fingerprint", "issued_at_epoch_ms",
    "expires_at_epoch_ms", "nonce", "enrollment_id", "request_id", "approval_id", "operation_hash",
    "client_profile_id", "local_channel_actor_id", "caller_guard", "operation"};

// Checks every field against the lifecycle record, `nowMillis` and the observed guard, verifies
// the signature, and answers the approved profile record (with "browser_binding" when the
// operation carries a native browser binding). Default time: the installed clock.
Json verifiedRequesterProfileAuthorization(const Json& authorization, const Json& lifecycle,
                                           const Json& observedGuard,
                                           std::optional<std::int64_t> nowMillis = std::nullopt);

// The lifecycle record with the new profile installed: verified as above, refused as a replay
// (a listed profile holds its nonce or digest) or an actor conflict (its actor belongs to another
// profile id), then appended after removing the entry of the same profile id. Answers
// (updated record, new profile).
std::pair<Json, Json> lifecycleInstallingApprovedRequesterProfile(const Json& authorization, const Json& lifecycle,
                                                                  const Json& observedGuard,
                                                                  std::optional<std::int64_t> nowMillis = std::nullopt);

}  // namespace corvane
