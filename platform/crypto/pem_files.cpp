/*
 * Reads P-256 private keys and certificates from PEM, given as a file or as text. Either input
 * becomes an OpenSSL BIO, and one shared parser for each kind of content does the rest, so both
 * sources follow the same rules.
 */
#include "platform/crypto/pem_files.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/corvane_error.hpp"
#include "platform/crypto/openssl_handle.hpp"

namespace corvane::crypto {

namespace {
using Bio = OpenSslHandle<BIO, BIO_free_all>;
using PKey = OpenSslHandle<EVP_PKEY, EVP_PKEY_free>;
using BigNum = OpenSslHandle<BIGNUM, BN_clear_free>;
using Certificate = OpenSslHandle<X509, X509_free>;

// Takes only the scalar from the parsed key and lets fromRawScalar check its range and derive the
// public point anew.
std::optional<P256PrivateKey> p256PrivateKeyFrom(BIO* source) {
    PKey key(PEM_read_bio_PrivateKey(source, nullptr, nullptr, nullptr));
    BIGNUM* scalarOut = nullptr;
    if (!key || !EVP_PKEY_is_a(key.get(), "EC") ||
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalarOut) != 1) {
        return std::nullopt;
    }
    BigNum scalar(scalarOut);
    SecretBytes raw(kP256PrivateKeyBytes);
    // Fails when the scalar needs more than 32 bytes, as one from a P-384 key normally does.
    if (BN_bn2binpad(scalar.get(), raw.data(), static_cast<int>(raw.size())) != static_cast<int>(raw.size())) {
        return std::nullopt;
    }
    try {
        return P256PrivateKey::fromRawScalar(raw);
    } catch (const CorvaneError&) {
        return std::nullopt;
    }
}

std::optional<std::vector<Bytes>> certificatesFrom(BIO* source) {
    std::vector<Bytes> certificates;
    while (true) {
        Certificate parsed(PEM_read_bio_X509(source, nullptr, nullptr, nullptr));
        // The end of the input and a block that does not parse both stop the loop; certificates
        // read before it are kept.
        if (!parsed) break;
        unsigned char* der = nullptr;
        const int length = i2d_X509(parsed.get(), &der);
        if (length <= 0) return std::nullopt;
        certificates.emplace_back(der, der + length);
        OPENSSL_free(der);
    }
    // Input without any certificate gives an empty list, not none.
    return certificates;
}

Bio fileSource(const std::string& path) { return Bio(BIO_new_file(path.c_str(), "r")); }
// The BIO reads the caller's memory in place, so the text must outlive it; here both last for the
// whole call.
Bio textSource(std::string_view pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

}  // namespace

std::optional<P256PrivateKey> readP256PrivateKeyPemFile(const std::string& path) {
    Bio source = fileSource(path);
    return source ? p256PrivateKeyFrom(source.get()) : std::nullopt;
}

std::optional<std::vector<Bytes>> readPemCertificateFile(const std::string& path) {
    Bio source = fileSource(path);
    return source ? certificatesFrom(source.get()) : std::nullopt;
}

std::optional<P256PrivateKey> p256PrivateKeyFromPem(std::string_view pem) {
    Bio source = textSource(pem);
    return source ? p256PrivateKeyFrom(source.get()) : std::nullopt;
}

std::optional<std::vector<Bytes>> certificatesFromPem(std::string_view pem) {
    Bio source = textSource(pem);
    return source ? certificatesFrom(source.get()) : std::nullopt;
}

}  // namespace corvane::crypto
