/*
 * Encrypts and authenticates messages with OpenSSL's ChaCha20-Poly1305, packing what the reader
 * needs besides key and associated data into one buffer. Sealing and opening take the same route:
 * check sizes, prepare a context, feed the associated data, process the body, then produce or
 * compare the tag. Each call owns its context; the algorithm object is shared.
 */
#include "platform/crypto/chacha20_poly1305.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "platform/crypto/crypto_error.hpp"

namespace corvane::crypto {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Fetched from the default provider once, not at every use as EVP_chacha20_poly1305() is; never
// freed (OpenSSL's state is left to the process's end). The built-in form stands in if the fetch fails.
const EVP_CIPHER* chachaPolyAlgorithm() {
    static const EVP_CIPHER* const algorithm = [] {
        const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
        return fetched != nullptr ? fetched : EVP_chacha20_poly1305();
    }();
    return algorithm;
}

// The nonce length is set between the two init calls because the second reads the nonce by that
// length. Key and nonce arrive as bare pointers, so callers check their sizes first.
CipherContext initialise(const SecretBytes& key, const std::uint8_t* nonce, bool encrypt) {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (context == nullptr ||
        EVP_CipherInit_ex(context.get(), chachaPolyAlgorithm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kChaChaPolyNonceBytes),
                            nullptr) != 1 ||
        EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1) {
        throwCryptoError(CryptoErrorCode::operationFailed, "ChaCha20-Poly1305 initialisation failed");
    }
    return context;
}

// OpenSSL takes these lengths as int, so this runs before the casts. With a 32-bit int, 1073741823
// bytes pass and one more throws.
void checkSizes(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX) / 2) {
        throwCryptoError(CryptoErrorCode::invalidLength, "ChaCha20-Poly1305 input too large");
    }
}

// A null output pointer marks the input as associated data: covered by the tag but not encrypted.
// It has to go in before the body.
void addAad(EVP_CIPHER_CTX* context, const Bytes& aad) {
    int length = 0;
    if (!aad.empty() && EVP_CipherUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
        throwCryptoError(CryptoErrorCode::operationFailed, "ChaCha20-Poly1305 associated data failed");
    }
}

}  // namespace

// The caller must not repeat a nonce under one key: both messages would be encrypted with the same
// keystream.
Bytes chachaPolySeal(const SecretBytes& key, const Bytes& nonce, const std::uint8_t* plaintext,
                     std::size_t plaintextSize, const Bytes& aad) {
    if (key.size() != kChaChaPolyKeyBytes || nonce.size() != kChaChaPolyNonceBytes) {
        throwCryptoError(CryptoErrorCode::invalidLength, "ChaCha20-Poly1305 key or nonce has the wrong length");
    }
    checkSizes(plaintextSize);
    checkSizes(aad.size());
    CipherContext context = initialise(key, nonce.data(), true);
    addAad(context.get(), aad);
    // Five bytes of plaintext give 12 + 5 + 16 = 33 bytes, with the ciphertext at offset 12 and
    // the tag at 17.
    Bytes out(kChaChaPolyNonceBytes + plaintextSize + kChaChaPolyTagBytes);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    int length = 0;
    if (plaintextSize > 0 && EVP_CipherUpdate(context.get(), out.data() + kChaChaPolyNonceBytes, &length, plaintext,
                                              static_cast<int>(plaintextSize)) != 1) {
        throwCryptoError(CryptoErrorCode::operationFailed, "ChaCha20-Poly1305 encryption failed");
    }
    int finalLength = 0;
    // The final call completes the tag, so the tag can be read only after it.
    if (EVP_CipherFinal_ex(context.get(), out.data() + kChaChaPolyNonceBytes + length, &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kChaChaPolyTagBytes),
                            out.data() + kChaChaPolyNonceBytes + plaintextSize) != 1) {
        throwCryptoError(CryptoErrorCode::operationFailed, "ChaCha20-Poly1305 encryption failed");
    }
    return out;
}

SecretBytes chachaPolyOpen(const SecretBytes& key, const Bytes& combined, const Bytes& aad) {
    if (key.size() != kChaChaPolyKeyBytes) {
        throwCryptoError(CryptoErrorCode::invalidLength, "ChaCha20-Poly1305 key has the wrong length");
    }
    // Sealing an empty plaintext gives 28 bytes, the shortest valid box; anything less would wrap
    // the unsigned subtraction below.
    if (combined.size() < kChaChaPolyNonceBytes + kChaChaPolyTagBytes) {
        throwCryptoError(CryptoErrorCode::invalidLength, "ChaCha20-Poly1305 box is too short");
    }
    checkSizes(combined.size());
    checkSizes(aad.size());
    std::size_t cipherSize = combined.size() - kChaChaPolyNonceBytes - kChaChaPolyTagBytes;
    CipherContext context = initialise(key, combined.data(), false);
    addAad(context.get(), aad);
    SecretBytes out(cipherSize);
    int length = 0;
    if (cipherSize > 0 && EVP_CipherUpdate(context.get(), out.data(), &length, combined.data() + kChaChaPolyNonceBytes,
                                           static_cast<int>(cipherSize)) != 1) {
        throwCryptoError(CryptoErrorCode::operationFailed, "ChaCha20-Poly1305 decryption failed");
    }
    Bytes tag(combined.end() - static_cast<std::ptrdiff_t>(kChaChaPolyTagBytes), combined.end());
    int finalLength = 0;
    // The expected tag must be set before the final call, which compares it. The plaintext in out
    // is unverified until then, and the throw discards it; a wrong key, nonce, ciphertext or
    // associated data ends here alike.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1 ||
        EVP_CipherFinal_ex(context.get(), out.data() + length, &finalLength) != 1) {
        throwCryptoError(CryptoErrorCode::authenticationFailed, "ChaCha20-Poly1305 authentication failed");
    }
    return out;
}

}  // namespace corvane::crypto
