#include "actuator/custody/active_lifecycle_gate.hpp"

#include <mutex>

#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane {

namespace {

// The last payload found well formed. A verified payload is shared and never changes, and the
// store hands back the same object for as long as the envelope it came from is unchanged, so that
// object's shape needs no second look; any other object (a new envelope's) is checked in full.
// The weak reference never keeps a payload alive, and one that is gone never matches.
struct LastWellFormedPayload {
    std::mutex lock;
    std::weak_ptr<const Json> payload;
};

bool wellFormedPayload(const std::shared_ptr<const Json>& payload) {
    static auto* const last = new LastWellFormedPayload();  // never destroyed: pool threads may still load
    {
        std::lock_guard guard(last->lock);
        if (last->payload.lock() == payload) return true;
    }
    if (!requesterActiveLifecycleRecordIsWellFormed(*payload)) return false;
    std::lock_guard guard(last->lock);
    last->payload = payload;
    return true;
}

}  // namespace

Json activeRequesterLifecycle() { return *sharedActiveRequesterLifecycle(); }

std::shared_ptr<const Json> sharedActiveRequesterLifecycle() {
    try {
        std::shared_ptr<const Json> shared = loadSharedRequesterLifecycleRecord(nullptr);
        const Json& record = *shared;
        if (!wellFormedPayload(shared)) throw requesterLifecycleAuthenticationError();
        if (!secure_enclave::platformCustodyAvailable()) throw requesterLifecycleAuthenticationError();
        // The key custody holds for the active record just loaded (the only key it holds); the
        // comparison below ties it to that record.
        Bytes representation = requesterMachineIdentityKeyRepresentation();
        auto key = secure_enclave::MlDsa65EnclaveKey::restore(representation);
        secureWipe(representation);
        if (!isStandardBase64Of(textFieldView(record, "machine_identity_public_key"), key.publicKey())) {
            throw requesterLifecycleAuthenticationError();
        }
        return shared;
    } catch (...) {
        // Absent, locked, altered or mismatched custody all look the same to the caller.
        throw requesterLifecycleAuthenticationError();
    }
}

}  // namespace corvane
