/*
 * Ties a custody kit and a running development core together in three steps: it reads the core's
 * vault, saves an exact-use state that names that vault's signer and the machine, and registers
 * the machine with the kit's unwrap key.
 */
#include "tests/support/development_vault_custody.hpp"

#include "actuator/core_channel/local_channel_registration.hpp"
#include "actuator/custody/exact_use_state.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/text/base64.hpp"

namespace corvane::testing {

Json holdDevelopmentVaultCustody(DevelopmentCore& core, const ExactUseCustodyKit& custody, const Json& record,
                                 const std::string& seededMachineID, const std::string& tenantID) {
    const Json vault = core.control("GET", "/_dev/vault");
    // Works on its own copy, so `custody` keeps the state it had.
    Json state = custody.state();
    for (const char* key : {"vault_id", "signer_device_id", "signer_key_id", "signer_key_fingerprint",
                            "signer_public_key"}) {
        state[key] = vault[key];
    }
    state["seeded_machine_id"] = seededMachineID;
    state["machine_identity_public_key"] = record["machine_identity_public_key"];
    state["machine_identity_key_fingerprint"] = machineKeyFingerprint(record);
    saveUseState(state);

    // The core's own URL is the audience. The key id is the first 16 characters of the fingerprint
    // sent beside it.
    core.registerMachine(seededMachineID, textField(record, "machine_identity_public_key"), core.url(), tenantID,
                         DevelopmentCore::kDefaultSessionLifetimeMillis,
                         Json{{"public_key", standardBase64Encode(custody.unwrapKey.publicKey())},
                              {"key_fingerprint", custody.unwrapKeyFingerprint()},
                              {"key_id", custody.unwrapKeyFingerprint().substr(0, 16)}});
    return vault;
}

}  // namespace corvane::testing
