/*
 * Signs with a key restored for the one call: the representation is wiped as soon as the key
 * exists, and the catch block wipes it when the restore throws, before rethrowing.
 */
#include "actuator/core_channel/machine_identity_signature.hpp"

#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane {

Bytes requesterMachineIdentitySignature(const Bytes& message) {
    Bytes representation = requesterCustodyRepresentation(RequesterSecureEnclaveRole::machineIdentity);
    try {
        auto key = secure_enclave::MlDsa65EnclaveKey::restore(representation);
        secureWipe(representation);
        return key.sign(message);
    } catch (...) {
        secureWipe(representation);
        throw;
    }
}

}  // namespace corvane
