#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane {

inline constexpr std::string_view kRequesterEnrollmentAuthorizationType =
    "corvane.requester_enrollment_authorization.v1";
inline constexpr std::string_view kRequesterEnrollmentDecision = "approve_once";
inline constexpr std::string_view kSeededMachineIDPrefix = "seeded_machine_";

// "seeded_machine_" and the digest text of the raw machine identity public key.
std::string requesterSeededMachineID(const Bytes& machinePublicKey);

// True when a new vault pin would move a vault back from the one pinned for it: another signer,
// a lower sequence, epoch or minimum, or the same sequence with another certificate. Numbers
// missing from either pin count as 0.
bool vaultPinRollsBack(const Json& pinned, const Json& candidate);

// The checks of an enrollment authorization against a pending lifecycle record that has already
// been verified. Returns that record with the certificate's vault pinned; stores nothing. Each
// refusal logs its reason at "machine_setup_not_authorized" and throws the generic lifecycle
// error; the P-256 key and signature decoders, the canonical encoder and the certificate's own
// check throw their own errors.
Json verifySetupAuthorizationAgainstPending(const Json& authorization, const Json& pending);

// The 27-key active record built from a verified pending record (with its new vault pin), the
// authorization as received and the seeded machine id, created at the given time.
Json requesterActiveLifecycleRecord(const Json& pending, const Json& authorization,
                                    const std::string& seededMachineID, std::int64_t createdAtEpochMs);

}  // namespace corvane
