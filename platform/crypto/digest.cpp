#include "platform/crypto/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>

#include "platform/crypto/crypto_error.hpp"

namespace corvane::crypto {

namespace {

// OpenSSL frees its global state from an exit handler unless told otherwise. A thread of the
// dispatch pools may still be inside OpenSSL when the process exits (a poller's job, a request
// waiting on the core), and would then read freed memory; the state is left to the process's end.
[[maybe_unused]] const bool kOpenSSLLeftToProcessEnd = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Fetched from the default provider once: EVP_sha256() is fetched again at every use, and that
// lookup costs more than hashing the few hundred bytes most callers hash. Never freed, like the rest
// of OpenSSL's state above; the built-in form stands in if the fetch fails.
const EVP_MD* sha256Algorithm() {
    static const EVP_MD* const algorithm = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return algorithm;
}

}  // namespace

Sha256Digest sha256(const std::uint8_t* data, std::size_t size) {
    Sha256Digest out{};
    unsigned int length = 0;
    if (EVP_Digest(data, size, out.data(), &length, sha256Algorithm(), nullptr) != 1 || length != out.size()) {
        throwCryptoError(CryptoErrorCode::operationFailed, "SHA-256 failed");
    }
    return out;
}

Sha256Digest sha256(std::string_view text) {
    return sha256(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Sha256Hasher::Sha256Hasher() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), sha256Algorithm(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
        throwCryptoError(CryptoErrorCode::operationFailed, "SHA-256 failed");
    }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Hasher::update(const std::uint8_t* data, std::size_t size) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size) != 1) {
        throwCryptoError(CryptoErrorCode::operationFailed, "SHA-256 failed");
    }
}

void Sha256Hasher::updateLength(std::uint64_t length) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(length >> (8 * i));
    update(bytes, sizeof bytes);
}

void Sha256Hasher::copyStateOf(const Sha256Hasher& other) {
    if (EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(context_), static_cast<const EVP_MD_CTX*>(other.context_)) != 1) {
        throwCryptoError(CryptoErrorCode::operationFailed, "SHA-256 failed");
    }
}

Sha256Digest Sha256Hasher::finish() {
    Sha256Digest out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out.data(), &length) != 1 || length != out.size()) {
        throwCryptoError(CryptoErrorCode::operationFailed, "SHA-256 failed");
    }
    return out;
}

Bytes hmacSha256(const Bytes& key, const Bytes& message) {
    Bytes out(32);
    unsigned int length = 0;
    static const std::uint8_t emptyKey = 0;
    if (HMAC(EVP_sha256(), key.empty() ? &emptyKey : key.data(), static_cast<int>(key.size()), message.data(),
             message.size(), out.data(), &length) == nullptr ||
        length != out.size()) {
        throwCryptoError(CryptoErrorCode::operationFailed, "HMAC-SHA256 failed");
    }
    return out;
}

SecretBytes hkdfSha256(const std::uint8_t* ikm, std::size_t ikmSize, const Bytes& salt, const Bytes& info,
                       std::size_t outputLength) {
    if (outputLength == 0 || outputLength > 255 * 32) {
        throwCryptoError(CryptoErrorCode::invalidLength, "HKDF output length out of range");
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), &EVP_PKEY_CTX_free);
    SecretBytes out(outputLength);
    std::size_t length = outputLength;
    static const std::uint8_t emptyInput = 0;
    bool ok = context != nullptr && EVP_PKEY_derive_init(context.get()) == 1 &&
              EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set1_hkdf_key(context.get(), ikmSize == 0 ? &emptyInput : ikm,
                                         static_cast<int>(ikmSize)) == 1 &&
              (salt.empty() ||
               EVP_PKEY_CTX_set1_hkdf_salt(context.get(), salt.data(), static_cast<int>(salt.size())) == 1) &&
              (info.empty() ||
               EVP_PKEY_CTX_add1_hkdf_info(context.get(), info.data(), static_cast<int>(info.size())) == 1) &&
              EVP_PKEY_derive(context.get(), out.data(), &length) == 1 && length == outputLength;
    if (!ok) throwCryptoError(CryptoErrorCode::operationFailed, "HKDF-SHA256 failed");
    return out;
}

}  // namespace corvane::crypto
