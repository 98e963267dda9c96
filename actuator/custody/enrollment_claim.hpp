#pragma once

#include <cstdint>
#include <string_view>

#include "actuator/custody/enrollment_bootstrap.hpp"
#include "actuator/runtime/runtime_measurement.hpp"
#include "platform/bytes.hpp"
#include "platform/json/json.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane {

inline constexpr std::string_view kRequesterEnrollmentClaimType = "corvane.requester_enrollment_claim.v1";
inline constexpr std::string_view kRequesterMachineIdentityKeyAlgorithm = "ml_dsa_65_secure_enclave";
inline constexpr std::string_view kInvitationProofKeyAlgorithm = "p256_ecdsa_sha256";

// The five-key descriptor of the machine identity key: its raw ML-DSA-65 public key in standard
// base64, the algorithm, its fingerprint and key id, version 1.
Json requesterMachineIdentityDescriptor(const Bytes& machinePublicKey);

// The five-key descriptor of the exact-use unwrap key, from the description preparation checked:
// `public_key`, `key_algorithm` and `key_id` as given (trimmed), the fingerprint computed from the
// decoded public key, version 1.
Json requesterSecretUnwrapDescriptor(const Json& secretUnwrap, const Bytes& unwrapPublicKey);

// The capabilities the claim asks the core to record for this Mac.
Json requesterEnrollmentCapabilities(std::string_view runtimeDigest);

// The four runtime values of the claim, from the measured runtime. The receipt digest is the
// digest of the base64 text itself, not of the receipt it encodes.
Json requesterEnrollmentRuntime(const RequesterMeasuredRuntime& measuredRuntime);

// The 18-key claim plus the invitation key's proof over its canonical JSON: 19 keys, no
// `signature`. Throws the canonical encoder's or the signer's error unchanged; checks nothing.
Json corvaneBuildRequesterEnrollmentClaim(const CorvaneRequesterEnrollmentBootstrap& bootstrap,
                                          const Json& machineIdentity, const Json& secretUnwrap,
                                          const Json& requestedMetadata, const Json& requesterRuntime,
                                          std::int64_t issuedAtEpochMs, std::int64_t expiresAtEpochMs);

// Adds `signature`: the machine key's ML-DSA-65 signature over the canonical JSON of the claim as
// given (the 18 keys and the proof), in standard base64.
Json requesterSignEnrollmentClaim(Json claim, const secure_enclave::MlDsa65EnclaveKey& machineKey);

}  // namespace corvane
