/*
 * Builds P-256 keys and X.509 certificates in memory with OpenSSL. Each public call parses any PEM
 * inputs into owning handles, builds one object and writes it to a memory BIO whose bytes become
 * the result, so nothing is kept between calls. A hierarchy grows from the top: make a key, issue
 * a self-signed authority with it, then pass that authority's PEM and key to issue what stands
 * below.
 */
#include "platform/code_signing/test_certificate_issuer.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "platform/crypto/openssl_handle.hpp"

namespace corvane::codesign::testing {

namespace {

using crypto::OpenSslHandle;
using Bio = OpenSslHandle<BIO, BIO_free_all>;
using Key = OpenSslHandle<EVP_PKEY, EVP_PKEY_free>;
using Certificate = OpenSslHandle<X509, X509_free>;
using Extension = OpenSslHandle<X509_EXTENSION, X509_EXTENSION_free>;
using BigNum = OpenSslHandle<BIGNUM, BN_free>;

void require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(std::string("test certificates: ") + what);
}

// The BIO reads straight from the string's buffer without copying it, so the string has to outlive
// the returned handle.
Bio readable(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    require(bio != nullptr, "BIO_new_mem_buf failed");
    return bio;
}

Key keyOf(const std::string& pem) {
    Bio bio = readable(pem);
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    require(key != nullptr, "cannot read a key");
    return key;
}

Certificate certificateOf(const std::string& pem) {
    Bio bio = readable(pem);
    Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    require(certificate != nullptr, "cannot read a certificate");
    return certificate;
}

// BIO_get_mem_data only lends a pointer into the BIO, so the bytes are copied out before the
// caller's handle frees it.
std::string textOf(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

void addExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
    Extension extension(X509V3_EXT_conf_nid(nullptr, context, nid, value));
    require(extension != nullptr && X509_add_ext(certificate, extension.get(), -1) == 1, "extension failed");
}

}  // namespace

std::string newP256KeyPem() {
    Key key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key generation failed");
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and keyOf can read it back without a
    // passphrase.
    require(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "key PEM failed");
    return textOf(bio.get());
}

// For the signature to verify, issuerKeyPem must belong to the issuer certificate, or be the
// subject's own key when self-signed.
std::string issueCertificatePem(const CertificateSubject& subject, const std::string& subjectKeyPem,
                                const std::string& issuerCertificatePem, const std::string& issuerKeyPem,
                                bool authority) {
    const Key key = keyOf(subjectKeyPem);
    const Key issuerKey = keyOf(issuerKeyPem);
    const Certificate issuer = issuerCertificatePem.empty() ? nullptr : certificateOf(issuerCertificatePem);
    Certificate certificate(X509_new());
    require(certificate != nullptr, "X509_new failed");
    X509* x = certificate.get();
    unsigned char serial[16];
    require(RAND_bytes(serial, sizeof serial) == 1, "random failed");
    // Clearing the top bit keeps the DER integer within 16 bytes: a first byte of 0xc3 becomes
    // 0x43, where 0xc3 would need a leading zero byte to stay positive.
    serial[0] &= 0x7f;
    BigNum number(BN_bin2bn(serial, sizeof serial, nullptr));
    require(number != nullptr && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(x)) != nullptr, "serial failed");
    // The field counts from zero, so 2 means v3, the version that may carry extensions.
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 3650);
    X509_NAME* name = X509_get_subject_name(x);
    auto add = [name](const char* field, const std::string& value) {
        if (!value.empty()) {
            X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                       -1, -1, 0);
        }
    };
    add("C", "US");
    add("O", subject.organization);
    add("OU", subject.organizationalUnit);
    add("CN", subject.commonName);
    // The name is copied here, so a self-signed certificate needs its subject complete first.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer.get()) : name);
    X509_set_pubkey(x, key.get());
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer ? issuer.get() : x, x, nullptr, nullptr, 0);
    if (authority) {
        addExtension(x, &context, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(x, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(x, &context, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(x, &context, NID_key_usage, "critical,digitalSignature");
        addExtension(x, &context, NID_ext_key_usage, "codeSigning");
    }
    // The hash is taken over the subject's public key, so the key has to be set before this.
    addExtension(x, &context, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the fields and extensions set above;
    // X509_sign returns the signature's length, hence the test for more than zero.
    require(X509_sign(x, issuerKey.get(), EVP_sha256()) > 0, "signing the certificate failed");
    Bio bio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_X509(bio.get(), x) == 1, "PEM encoding failed");
    return textOf(bio.get());
}

}  // namespace corvane::codesign::testing
