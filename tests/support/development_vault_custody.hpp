#pragma once

#include <string>

#include "actuator/core_channel/local_channel_registration.hpp"
#include "actuator/custody/exact_use_state.hpp"
#include "platform/json/json.hpp"
#include "platform/text/base64.hpp"
#include "tests/support/development_core.hpp"
#include "tests/support/exact_use_custody_kit.hpp"

namespace corvane::testing {

// Exact-use custody of the enrolled Mac `record` names, served by the development core's vault:
// the custody kit's state saved naming the core's vault and signer device and the record's machine
// key, and the core's machine registration carrying the kit's unwrap key, to which its vault wraps
// the vault key. Gives the core's vault fields (its GET /_dev/vault).
inline Json holdDevelopmentVaultCustody(DevelopmentCore& core, const ExactUseCustodyKit& custody, const Json& record,
                                        const std::string& tenant) {
    const Json vault = core.control("GET", "/_dev/vault");
    Json state = custody.state();
    for (const char* key : {"vault_id", "signer_device_id", "signer_key_id", "signer_key_fingerprint",
                            "signer_public_key"}) {
        state[key] = vault[key];
    }
    state["seeded_machine_id"] = record["seeded_machine_id"];
    state["machine_identity_public_key"] = record["machine_identity_public_key"];
    state["machine_identity_key_fingerprint"] = machineKeyFingerprint(record);
    saveUseState(state);

    core.control("POST", "/_dev/machine",
                 Json{{"seeded_machine_id", record["seeded_machine_id"]},
                      {"machine_identity_public_key", record["machine_identity_public_key"]},
                      {"audience", core.url()},
                      {"tenant_id", tenant},
                      {"exact_use_key",
                       {{"public_key", standardBase64Encode(custody.unwrapKey.publicKey())},
                        {"key_fingerprint", custody.unwrapKeyFingerprint()},
                        {"key_id", custody.unwrapKeyFingerprint().substr(0, 16)}}}});
    return vault;
}

}  // namespace corvane::testing
