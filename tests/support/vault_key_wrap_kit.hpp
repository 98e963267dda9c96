#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane::testing {

// Makes vault-key wraps as the core does: an ML-KEM-768 encapsulation to the machine's public key,
// HKDF-SHA256 over the canonical derivation context, and a ChaCha20-Poly1305 box of {"vault_key"}
// under the canonical AAD. Written from the wrap format on its own, not from the opening code, so a
// test that opens a kit wrap checks the two sides against each other.
struct VaultKeyWrapRequest {
    std::string machinePublicKey;  // standard base64 of the raw ML-KEM-768 public key
    std::string keyHolderID;       // the machine's seeded machine id
    std::string keyFingerprint;
    std::string keyID;
    std::string vaultID = "vault_kit";
    std::int64_t epoch = 1;
    std::optional<std::int64_t> keyVersion = 1;  // none leaves `key_version` out
    SecretBytes vaultKey = SecretBytes(Bytes(32, 0x5a));

    // Knobs of the sealed form.
    std::optional<Json> aad;             // replaces the AAD that is sealed and sent
    std::optional<Json> plaintext;       // replaces {"vault_key": base64 of vaultKey}
    std::optional<Bytes> rawPlaintext;   // replaces the sealed bytes altogether
    std::size_t nonceBytes = 12;         // a nonce of another length, sealed with its first 12 bytes
};

Json makeVaultKeyWrap(const VaultKeyWrapRequest& request);

// The AAD the kit seals under by default.
Json vaultKeyWrapAad(const VaultKeyWrapRequest& request);

}  // namespace corvane::testing
