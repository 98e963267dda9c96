#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actuator/foundation/lifecycle_records.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// A verified vault-key certificate chain: the last certificate and the chain it ends.
struct VerifiedVaultKeyChain {
    Json latest;
    std::vector<Json> chain;
};

// The same rules run over two records that keep the same field names: the exact-use state and the
// requester lifecycle record. They differ only in their errors and in how an advanced pin is
// stored.
enum class VaultKeyRecordFamily { exactUse, lifecycle };

// The result of checking a certificate or chain against a record's pin, before anything is stored.
struct VaultKeyPinRatchet {
    VerifiedVaultKeyChain verified;
    // True when the record's pin for the vault moved (or was created); the record passed in then
    // holds the new pin and, in the exact-use family, no wraps below the new minimum.
    bool advanced = false;
};

// Checks the certificate (or the chain, oldest first, when one is given and not empty) against the
// record's signer and its pin for the vault, and advances the pin in `record` when the latest
// certificate is newer. Nothing is stored here; the families' verify operations store.
VaultKeyPinRatchet ratchetVaultKeyPin(const Json& certificate, const std::optional<std::vector<Json>>& chain,
                                      Json& record, VaultKeyRecordFamily family);

// The digest text of the canonical JSON of the whole certificate, signature included.
std::string vaultKeyCertificateHash(const Json& certificate);

// `vault_pins` of a record as an object of objects; anything else reads as empty.
Json vaultPinsOf(const Json& record);

// The certificate chain a request or plan carries: a list of JSON objects; anything else (a text,
// null, a list holding something else) counts as no chain.
std::optional<std::vector<Json>> useVaultKeyCertificateChainOf(const Json& chain);

// Exact-use family: "CorvaneExactUse" 34 (shape, binding, chain), 35 (signature), 36 (pin rollback
// or signer change); key and signature decoding errors pass through.
void useVerifyCertificateSignature(const Json& certificate, const Json& state);
void useVerifyCertificateTransition(const Json& previous, const Json& next);
// Verifies and, when the pin advances, prunes retired wraps and saves the state. The save re-reads
// the stored state under the exact-use lock and applies the advance to it, so a pin moved or a
// custody reset by another caller meanwhile is not overwritten with the caller's older copy; a
// custody that changed its key meanwhile refuses with -25300 and nothing is written.
VerifiedVaultKeyChain useVerifyVaultKeyCertificate(const Json& certificate,
                                                   const std::optional<std::vector<Json>>& chain, Json& state);
std::optional<Json> useCertificateHolder(const Json& certificate, std::string_view keyHolderID);
Json useStoreVaultKeyWrap(Json state, std::string_view vaultID, std::int64_t epoch, const Json& wrap);
Json usePruneRetiredVaultKeyWraps(Json state, std::string_view vaultID, std::int64_t floor);
bool useVaultKeyEpochInRange(const Json& certificate, std::int64_t epoch);

// Lifecycle family: every refusal is the generic lifecycle authentication error.
void requesterVerifyCertificateSignature(const Json& certificate, const Json& lifecycle);
void requesterVerifyCertificateTransition(const Json& previous, const Json& next);
// Verifies and, when the pin advances, stores the lifecycle record. The store re-reads the record
// under the lifecycle locks and applies the advance to it, as the exact-use family does; a record
// of another machine identity or state meanwhile refuses and nothing is written.
VerifiedVaultKeyChain requesterVerifyVaultKeyCertificate(const Json& certificate,
                                                         const std::optional<std::vector<Json>>& chain, Json& lifecycle);
std::optional<Json> requesterCertificateHolder(const Json& certificate, std::string_view keyHolderID);
Json requesterVaultKeyCertificatePin(const Json& certificate);
// requesterVaultKeyPins, which every new lifecycle record merges in, lives with the lifecycle records
// (actuator/foundation/lifecycle_records.hpp).

}  // namespace corvane
