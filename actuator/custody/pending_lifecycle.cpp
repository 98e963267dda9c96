/*
 * Gives the rest of custody a pending lifecycle record that has been verified against the machine
 * key, or undoes one by deleting that key and storing a vacant record in its place.
 */
#include "actuator/custody/pending_lifecycle.hpp"

#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "platform/clock/clock.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane {

Json pendingRequesterLifecycle(bool allowExpiredForRecovery) {
    Json record = loadRequesterLifecycleRecord(nullptr);
    // The key is restored inside the callback, so a record that fails its shape or window checks
    // never touches the enclave key.
    verifyPendingRequesterLifecycleRecord(record, currentClock().wallMilliseconds(), allowExpiredForRecovery, [] {
        Bytes representation = requesterCustodyRepresentation(RequesterSecureEnclaveRole::machineIdentity);
        return secure_enclave::MlDsa65EnclaveKey::restore(representation).publicKey();
    });
    return record;
}

void rollbackPendingRequesterLifecycle() {
    Json record = loadRequesterLifecycleRecord(nullptr);
    if (textField(record, "state") != kRequesterLifecycleStateSetupPending) throw requesterLifecycleAuthenticationError();
    Json vacant = vacantRequesterLifecyclePreservingManifestPin(
        record, textField(record, "setup_artifact_sha256"), intField(record, "expires_at_epoch_ms").value_or(0));
    // The vacant record is built before the key goes, and stored after: if the deletion throws,
    // the record is still pending and can be rolled back again.
    deleteKeyReference(requesterMachineIdentityKeyReference);
    storeRequesterLifecycleRecordAtomically(vacant, nullptr, std::nullopt);
}

}  // namespace corvane
