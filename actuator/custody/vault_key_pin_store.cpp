#include "actuator/custody/exact_use_state.hpp"
#include "actuator/custody/vault_key_certificates.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"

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
    if (ratchet.advanced) storeRequesterLifecycleRecordAtomically(lifecycle, nullptr, std::nullopt);
    return ratchet.verified;
}

}  // namespace corvane
