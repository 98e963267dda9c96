#pragma once

#include "platform/bytes.hpp"

namespace corvane::crypto {

inline constexpr std::size_t kChaChaPolyKeyBytes = 32;
inline constexpr std::size_t kChaChaPolyNonceBytes = 12;
inline constexpr std::size_t kChaChaPolyTagBytes = 16;

// Combined form: nonce ‖ ciphertext ‖ tag.
Bytes chachaPolySeal(const SecretBytes& key, const Bytes& nonce, const std::uint8_t* plaintext,
                     std::size_t plaintextSize, const Bytes& aad);
inline Bytes chachaPolySeal(const SecretBytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad) {
    return chachaPolySeal(key, nonce, plaintext.data(), plaintext.size(), aad);
}

// Opens the combined form. A wrong key size or a box too short throws "CorvaneCrypto" code 5; a tag
// that does not verify throws code 6.
SecretBytes chachaPolyOpen(const SecretBytes& key, const Bytes& combined, const Bytes& aad);

}  // namespace corvane::crypto
