/*
 * Creates X25519 key pairs and computes shared secrets, with keys passed in and out as raw 32-byte
 * strings. Each call builds its OpenSSL key objects afresh and frees them on return, so no state
 * is kept between calls.
 */
#include "platform/crypto/x25519.hpp"

#include <openssl/evp.h>

#include <memory>

#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/random.hpp"

namespace corvane::crypto {

namespace {

using X25519Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X25519KeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Both users of a private key come through here, so the length rule is kept in one place.
X25519Key privateKeyObject(const SecretBytes& privateKey) {
    if (privateKey.size() != kX25519KeyBytes) throwCryptoError(CryptoErrorCode::malformedKey, "X25519 key must be 32 bytes");
    X25519Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()),
             &EVP_PKEY_free);
    if (key == nullptr) throwCryptoError(CryptoErrorCode::malformedKey, "X25519 private key is malformed");
    return key;
}

}  // namespace

X25519KeyPair x25519Generate() {
    SecretBytes privateKey(kX25519KeyBytes);
    // Random bytes need no range check: X25519 fixes the few special bits of the scalar itself
    // when it multiplies.
    secureRandomFill(privateKey.data(), privateKey.size());
    Bytes publicKey = x25519PublicKey(privateKey);
    // The private key is moved only now, after the public key has been derived from it.
    return X25519KeyPair{std::move(privateKey), std::move(publicKey)};
}

Bytes x25519PublicKey(const SecretBytes& privateKey) {
    X25519Key key = privateKeyObject(privateKey);
    Bytes out(kX25519KeyBytes);
    // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
    // second check.
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != kX25519KeyBytes) {
        throwCryptoError(CryptoErrorCode::operationFailed, "X25519 public key derivation failed");
    }
    return out;
}

SecretBytes x25519SharedSecret(const SecretBytes& privateKey, const Bytes& peerPublicKey) {
    // Sizes are checked before any key agreement starts; the private key's is checked in
    // privateKeyObject.
    if (peerPublicKey.size() != kX25519KeyBytes) throwCryptoError(CryptoErrorCode::malformedKey, "X25519 key must be 32 bytes");
    X25519Key key = privateKeyObject(privateKey);
    X25519Key peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()),
              &EVP_PKEY_free);
    if (peer == nullptr) throwCryptoError(CryptoErrorCode::malformedKey, "X25519 public key is malformed");
    X25519KeyContext context(EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
    SecretBytes out(kX25519KeyBytes);
    std::size_t length = out.size();
    // The steps must run in this order: initialise, set the peer, derive. A failure in any of them
    // throws, and the output buffer is never returned.
    if (context == nullptr || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(context.get(), out.data(), &length) != 1 || length != kX25519KeyBytes) {
        throwCryptoError(CryptoErrorCode::operationFailed, "X25519 key agreement failed");
    }
    return out;
}

}  // namespace corvane::crypto
