#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane {

inline constexpr std::string_view kVaultKeyWrapDerivationInfo =
    "corvane-apple-secure-enclave-ml-kem-768-recipient-envelope-v1";

// The holder entry that vouches for the wrap: the latest certificate's entry for this machine when
// the wrap is of the latest epoch, else the entry of the certificate of the wrap's epoch that
// lists its digest for the same receiving key. "CorvaneExactUse" 36 (no entry, other key, epoch
// outside the accepted range) or 13 (the digest is not the one listed).
Json useAuthenticateVaultKeyWrap(const Json& latest, const std::vector<Json>& chain, std::string_view keyHolderID,
                                 std::int64_t epoch, const Json& wrappedVaultKey, const Json& state);

// Opens an authenticated wrap with the Secure Enclave unwrap key of the exact-use state and returns
// the 32-byte vault key. "CorvaneExactUse" 42 for any wrap, envelope, AAD or plaintext check, 10 and
// 11 from the derivation and the box; the enclave's, the box's and the reader's errors pass through.
SecretBytes useOpenWrappedVaultKey(const Json& wrappedVaultKey, const Json& state, std::string_view vaultID,
                                   std::int64_t epoch);

// The AAD a wrap for this vault and epoch must carry, from the wrap's own key fields.
Json useExpectedVaultKeyWrapAad(const Json& wrappedVaultKey, std::string_view vaultID, std::int64_t epoch);

// HKDF-SHA256 over the canonical derivation context; "CorvaneExactUse" 10 when the recipient public
// key text does not decode.
SecretBytes useDerivedKey(const SecretBytes& sharedSecret, std::string_view publicKey, const Json& aad);

// Opens nonce ‖ ciphertext ‖ tag under the key, authenticating the canonical JSON of the AAD;
// "CorvaneExactUse" 11 when either text does not decode, the box's errors otherwise.
SecretBytes useOpenBox(std::string_view nonce, std::string_view ciphertext, const Json& aad, const SecretBytes& key);

}  // namespace corvane
