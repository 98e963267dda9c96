#include "actuator/custody/active_lifecycle_gate.hpp"

#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane {

Json activeRequesterLifecycle() { return *sharedActiveRequesterLifecycle(); }

std::shared_ptr<const Json> sharedActiveRequesterLifecycle() {
    try {
        std::shared_ptr<const Json> shared = loadSharedRequesterLifecycleRecord(nullptr);
        const Json& record = *shared;
        if (!requesterActiveLifecycleRecordIsWellFormed(record)) throw requesterLifecycleAuthenticationError();
        if (!secure_enclave::platformCustodyAvailable()) throw requesterLifecycleAuthenticationError();
        // The key custody holds for the active record just loaded (the only key it holds); the
        // comparison below ties it to that record.
        Bytes representation = requesterMachineIdentityKeyRepresentation();
        auto key = secure_enclave::MlDsa65EnclaveKey::restore(representation);
        secureWipe(representation);
        if (standardBase64Encode(key.publicKey()) != textField(record, "machine_identity_public_key")) {
            throw requesterLifecycleAuthenticationError();
        }
        return shared;
    } catch (...) {
        // Absent, locked, altered or mismatched custody all look the same to the caller.
        throw requesterLifecycleAuthenticationError();
    }
}

}  // namespace corvane
