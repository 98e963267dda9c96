#pragma once

#include <cstdint>

#include "platform/json/json.hpp"

namespace corvane {

// What decryption of one protected package may rely on once every check that needs no secret has
// passed: the package is the one the vault's signed item revision names, it belongs to the vault
// and epoch this Mac holds keys for, and the vault key wrapped for this Mac is vouched for by the
// verified certificate chain.
struct UseVerifiedPackage {
    Json request;          // the authorized open request
    Json state;            // the exact-use state as it stands after the certificate check
    Json package;          // the protected package (version 2)
    Json packageAAD;       // the package's "aad"
    Json wrappedVaultKey;  // the request's "wrapped_vault_key"
    std::int64_t vaultKeyEpoch = 0;  // the wrapped item key's "vault_key_epoch"
};

// Verifies one authorized open request. Refusals are "CorvaneExactUse" 12 (no active custody, a
// package or request member of the wrong shape, a package digest mismatch), 13 (vault, epoch,
// algorithm, version or package identity mismatch; an unreadable key representation), 37 (an open
// request outside its shape) and 39 (the revision binding); the vault-key certificate (34, 36) and
// wrap (13, 36) checks, keychain, JSON writer and cryptography errors pass through. May advance
// and save the vault pin of the exact-use state; that pin stays advanced when a later step refuses.
// The exact-use state is read afresh for each package (a pin advanced by the package before is
// found saved).
UseVerifiedPackage useVerifyPackage(const Json& request);

// Checks the request's revision payload and signed revision proof and ties them to the package
// and its package-use record `approved`. Every refusal is "CorvaneExactUse" 39; the JSON writer's
// error and the platform's error for a public key that cannot be built pass through.
void useVerifyRevisionBinding(const Json& request, const Json& approved, const Json& package, const Json& state);

}  // namespace corvane
