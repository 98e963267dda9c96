#pragma once

#include "platform/bytes.hpp"

namespace corvane::crypto {

inline constexpr std::size_t kX25519KeyBytes = 32;

struct X25519KeyPair {
    SecretBytes privateKey;
    Bytes publicKey;
};

X25519KeyPair x25519Generate();
Bytes x25519PublicKey(const SecretBytes& privateKey);
// Wrong-length keys throw code 1; an all-zero shared secret (a low-order peer point) throws code 3.
SecretBytes x25519SharedSecret(const SecretBytes& privateKey, const Bytes& peerPublicKey);

}  // namespace corvane::crypto
