#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace corvane {

// The native exact-use proof as its writer (the core channel) and this reader name it.
inline constexpr std::string_view kNativeExactUseProofType = "corvane.native_exact_use_proof.v1";
inline constexpr std::string_view kExactPackageUsePurpose = "exact_package_use";
inline constexpr std::string_view kMachineSignatureAlgorithm = "ml_dsa_65_secure_enclave";

// The one gate every exact-use path passes before it acts on a delivery payload: the payload's
// native exact-use proof is this machine's, names this job, profile, actor, request, destination,
// execution target, runtime and exactly the packages the payload opens, is inside its time window,
// and agrees with the observed browser. Stateless; reads the exact-use state afresh and consumes
// nothing (the grant ledger spends the grant when the caller consumes it).

// Returns the proof exactly as found under "exact_use_proof". Every failed check throws
// "CorvaneExactUse" 38; the errors of the state load, the open-request reader (37), the public key,
// the canonical writer and the controller destination pass through unchanged. `observedBrowserContext`
// is the context of the page acted on for a browser action, none for a run bundle.
Json useVerifyExactUseProof(const Json& payload, const std::string& jobID,
                            const std::optional<Json>& observedBrowserContext);

// True when each of the nine browser destination binding fields is present in both contexts with
// canonically equal values (7 and "7" differ; nested objects compare regardless of key order).
// Throws the canonical writer's error for a value it cannot write.
bool useBrowserDestinationBindingEqual(const Json& observed, const Json& destination);

}  // namespace corvane
