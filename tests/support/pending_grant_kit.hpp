#pragma once

#include <string>

#include "actuator/foundation/lifecycle_store.hpp"
#include "platform/json/json.hpp"
#include "tests/support/exact_use_custody_kit.hpp"
#include "tests/support/exact_use_proof_kit.hpp"

namespace corvane::testing {

// A grant this very process asked the core for, still pending in the process-wide grant ledger:
// an active lifecycle record (with its machine identity key in custody) whose profile store the
// request proof names, and the request proof registered for `requestBinding`. Make it inside a
// TemporaryHome, with the clock installed.
class PendingGrantKit {
public:
    explicit PendingGrantKit(const ExactUseCustodyKit& custody);
    // For the active record already stored (`lifecycle`), as it stands now: make it again once the
    // record's profile store changed.
    explicit PendingGrantKit(Json lifecycle);

    Json lifecycle;      // the active record stored
    RequesterLifecycleAuthorityBinding authority;  // its profile store
    Json requestBinding{{"path", "/v1/vault/secret-actions/run-bundles"}, {"body", {{"command", "deploy"}}}};

    // A request proof issued now under the record and this process's session epoch, with `extra`
    // members added, registered pending in the process-wide ledger.
    Json registerRequest(const std::string& nonce, const Json& extra = Json::object()) const;
    // Points the proof kit's pending-grant values at that request.
    static void aim(ExactUseProofKit& kit, const Json& requestProof);
};

}  // namespace corvane::testing
