#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace corvane {

class RequesterBrowserAdmissionRequirement;

// The writer of the native exact-use proof ("corvane.native_exact_use_proof.v1"): given the
// delivery payload the core returned for a job, it checks that the payload answers a secret-action
// request this very process sent and still holds pending (consuming nothing), signs with the machine
// identity key a proof that binds the grant to the job, machine, profile, actor, destination,
// execution target, runtime and the exact packages that may open, and adds the proof, its hash and
// one authorized open request per package to a copy of the payload. Stateless; runs on the caller's
// thread. The grant ledger takes its own lock; the lifecycle lock is taken only inside the record
// reads, never together with it.
//
// Every refusal is the generic lifecycle error; the ledger logs its own reason. Passed on: a value
// without canonical JSON, the errors of the controller destination, of custody and of signing.

// The authorized copy of `payload` for the job. `browserAdmissionRequirement` is given for a
// browser-worker delivery (the grant is bound to that browser and the proof carries its binding),
// none for the pollers'.
Json helperAuthorizedExactUsePayload(
    const Json& payload, const std::string& jobID,
    const std::shared_ptr<const RequesterBrowserAdmissionRequirement>& browserAdmissionRequirement);

// The issued proof: the signed body and its "machine_signature".
Json signedNativeExactUseProof(
    const Json& payload, const std::string& jobID, std::vector<Json> packageUses,
    const std::shared_ptr<const RequesterBrowserAdmissionRequirement>& browserAdmissionRequirement);

// The nine-field package-use record of the package `use` carries under "secret_package".
Json nativeExactPackageUse(const Json& use, const std::string& bindingName);

// The eleven-key authorized open request of that package under the issued proof.
Json nativeExactUseOpenRequest(const Json& use, const std::string& bindingName, const Json& proof);

}  // namespace corvane
