#include "actuator/custody/exact_use_state.hpp"
#include "actuator/custody/vault_key_certificates.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"

namespace corvane {

VerifiedVaultKeyChain useVerifyVaultKeyCertificate(const Json& certificate,
                                                   const std::optional<std::vector<Json>>& chain, Json& state) {
    VaultKeyPinRatchet ratchet = ratchetVaultKeyPin(certificate, chain, state, VaultKeyRecordFamily::exactUse);
    if (!ratchet.advanced) return ratchet.verified;
    withExactUseStateLocked([&] {
        std::optional<Json> stored = loadUseState();
        if (!stored || textField(*stored, "key_fingerprint") != textField(state, "key_fingerprint") ||
            textField(*stored, "state") != textField(state, "state")) {
            throw keychain::osStatusError(keychain::errSecItemNotFound, "exact-use custody changed meanwhile");
        }
        Json current = *stored;
        if (ratchetVaultKeyPin(certificate, chain, current, VaultKeyRecordFamily::exactUse).advanced) {
            saveUseState(current);
        }
        state = current;
    });
    return ratchet.verified;
}

VerifiedVaultKeyChain requesterVerifyVaultKeyCertificate(const Json& certificate,
                                                         const std::optional<std::vector<Json>>& chain,
                                                         Json& lifecycle) {
    VaultKeyPinRatchet ratchet = ratchetVaultKeyPin(certificate, chain, lifecycle, VaultKeyRecordFamily::lifecycle);
    if (!ratchet.advanced) return ratchet.verified;
    // As in the exact-use family: the advance is applied to the stored record under its locks, so a
    // pin moved or a record written by another caller meanwhile is not overwritten with the caller's
    // older copy, and a record of another custody is not written at all.
    lifecycle = updateRequesterLifecycleRecordAtomically([&](Json& current) {
        if (textField(current, "machine_identity_public_key") != textField(lifecycle, "machine_identity_public_key") ||
            textField(current, "state") != textField(lifecycle, "state")) {
            throw requesterLifecycleAuthenticationError();
        }
        return ratchetVaultKeyPin(certificate, chain, current, VaultKeyRecordFamily::lifecycle).advanced;
    });
    return ratchet.verified;
}

}  // namespace corvane
