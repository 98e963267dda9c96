/*
 * Sets up a pending request in the process-wide grant ledger and carries its values over to a
 * proof kit. Both constructors pair a lifecycle record with its authority binding;
 * registerRequest() builds a proof from that binding and registers it, and aim() copies the
 * returned proof's values into the kit.
 */
#include "tests/support/pending_grant_kit.hpp"

#include "actuator/exact_use/ledgers.hpp"
#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/clock/clock.hpp"
#include "tests/support/profile_authorization_kit.hpp"

namespace corvane::testing {

PendingGrantKit::PendingGrantKit(const ExactUseCustodyKit& custody)
    : lifecycle(activeRecordNamingSigner(custody.certificates.signerKey.publicKeyX963())) {
    // Stored first: the binding below is read without being given a record, so it depends on what
    // is stored by then.
    storeRequesterLifecycleRecordAtomically(lifecycle);
    authority = requesterLifecycleAuthorityBinding();
}

PendingGrantKit::PendingGrantKit(Json storedLifecycle)
    : lifecycle(std::move(storedLifecycle)), authority(requesterLifecycleAuthorityBinding()) {}

Json PendingGrantKit::registerRequest(const std::string& nonce, const Json& extra) const {
    Json proof{{"request_nonce", nonce},
               {"helper_session_epoch", requesterHelperSessionEpoch()},
               {"profile_store_generation", authority.profileStoreGeneration},
               {"profile_store_sha256", authority.profileStoreSHA256},
               {"issued_at_epoch_ms", currentClock().wallMilliseconds()},
               {"body_sha256", RequesterExactUseGrantLedger::proofDigest(requestBinding["body"])}};
    // Merged last, so a member of `extra` replaces one of the same name above, for example an
    // earlier `issued_at_epoch_ms`.
    proof.update(extra);
    requesterExactUseGrantLedger().registerProof(proof, requestBinding);
    return proof;
}

void PendingGrantKit::aim(ExactUseProofKit& kit, const Json& requestProof) {
    kit.profileStoreGeneration = requestProof["profile_store_generation"].get<std::int64_t>();
    kit.profileStoreSHA256 = requestProof["profile_store_sha256"].get<std::string>();
    kit.helperSessionEpoch = requestProof["helper_session_epoch"].get<std::string>();
    kit.requestNonce = requestProof["request_nonce"].get<std::string>();
    // The digest covers the whole proof, extra members included, so pass exactly what
    // registerRequest() returned.
    kit.nativeMachineRequestProofSHA256 = RequesterExactUseGrantLedger::proofDigest(requestProof);
    kit.pendingExpiresAtEpochMs =
        requestProof["issued_at_epoch_ms"].get<std::int64_t>() + setupLifecyclePendingMaxAgeMillis;
}

}  // namespace corvane::testing
