#include "tests/support/test_pki.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "actuator/foundation/process_constants.hpp"

namespace corvane::testing {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::shared_ptr<EVP_PKEY>;
using Certificate = std::shared_ptr<X509>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    require(key != nullptr, "key generation failed");
    return Key(key, EVP_PKEY_free);
}

std::string pkiFile(const std::string& name) { return std::string(CORVANE_TEST_PKI_DIR) + "/" + name; }

Key loadAnchorKey() {
    Bio file(BIO_new_file(pkiFile("anchor-key.pem").c_str(), "r"));
    require(file != nullptr, "cannot open the anchor key");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr);
    require(key != nullptr, "cannot read the anchor key");
    return Key(key, EVP_PKEY_free);
}

Certificate loadAnchorCertificate() {
    Bio file(BIO_new_file(pkiFile("anchor-certificate.pem").c_str(), "r"));
    require(file != nullptr, "cannot open the anchor certificate");
    X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr);
    require(certificate != nullptr, "cannot read the anchor certificate");
    return Certificate(certificate, X509_free);
}

struct Subject {
    std::string commonName;
    std::string organizationalUnit;  // none when empty
    std::string organization;
};

void addExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    require(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "extension failed");
    X509_EXTENSION_free(extension);
}

// A certificate for `key`, issued by `issuer` (self-signed when none) and signed with issuerKey.
Certificate issue(const Subject& subject, const Key& key, const Certificate& issuer, const Key& issuerKey, bool authority) {
    Certificate certificate(X509_new(), X509_free);
    require(certificate != nullptr, "X509_new failed");
    X509* x = certificate.get();
    unsigned char serial[16];
    require(RAND_bytes(serial, sizeof serial) == 1, "random failed");
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x));
    BN_free(number);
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
    addExtension(x, &context, NID_subject_key_identifier, "hash");
    require(X509_sign(x, issuerKey.get(), EVP_sha256()) > 0, "signing the certificate failed");
    return certificate;
}

Bytes der(const Certificate& certificate) {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate.get(), &bytes);
    require(length > 0, "DER encoding failed");
    Bytes result(bytes, bytes + length);
    OPENSSL_free(bytes);
    return result;
}

std::string pem(const Certificate& certificate) {
    Bio bio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_X509(bio.get(), certificate.get()) == 1, "PEM encoding failed");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

TestSigningIdentity identityOf(const Key& leafKey, const std::vector<Certificate>& chain) {
    BIGNUM* scalar = nullptr;
    require(EVP_PKEY_get_bn_param(leafKey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) == 1, "no private scalar");
    SecretBytes raw(crypto::kP256PrivateKeyBytes);
    BN_bn2binpad(scalar, raw.data(), static_cast<int>(raw.size()));
    BN_clear_free(scalar);
    TestSigningIdentity identity{{crypto::P256PrivateKey::fromRawScalar(raw), {}}, {}, {}};
    for (const auto& certificate : chain) {
        identity.certificate.chain.push_back(der(certificate));
        identity.chainPem += pem(certificate);
    }
    Bio bio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_PrivateKey(bio.get(), leafKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "key PEM failed");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    identity.keyPem.assign(data, static_cast<std::size_t>(length));
    return identity;
}

// A leaf under the intermediate, with the chain leaf → intermediate → root.
TestSigningIdentity leafIdentity(const Subject& subject, const Certificate& intermediate, const Key& intermediateKey,
                                 const Certificate& root) {
    Key key = newKey();
    return identityOf(key, {issue(subject, key, intermediate, intermediateKey, false), intermediate, root});
}

const char* const kApple = "Apple Inc.";
const char* const kAuthorityUnit = "Apple Certification Authority";

}  // namespace

std::string TestPki::teamIdentifier() { return std::string(corvaneRequesterTeamIdentifier); }

const TestPki& TestPki::shared() {
    static const TestPki pki;
    return pki;
}

TestPki::TestPki() {
    const std::string team = teamIdentifier();
    const Key rootKey = loadAnchorKey();
    const Certificate root = loadAnchorCertificate();

    const Key developerIdKey = newKey();
    const Certificate developerIdAuthority =
        issue({"Developer ID Certification Authority", kAuthorityUnit, kApple}, developerIdKey, root, rootKey, true);
    const Key relationsKey = newKey();
    const Certificate relationsAuthority = issue(
        {"Apple Worldwide Developer Relations Certification Authority", kAuthorityUnit, kApple}, relationsKey, root,
        rootKey, true);

    const std::string maker = "Corvane Test Maker";
    developerId_ = leafIdentity({"Developer ID Application: " + maker + " (" + team + ")", team, maker},
                                developerIdAuthority, developerIdKey, root);
    development_ = leafIdentity({"Apple Development: " + maker + " (" + team + ")", team, maker}, relationsAuthority,
                                relationsKey, root);
    wrongTeam_ = leafIdentity({"Developer ID Application: Other Maker (OTHERTEAM1)", "OTHERTEAM1", "Other Maker"},
                              developerIdAuthority, developerIdKey, root);
    googleChrome_ = leafIdentity({"Developer ID Application: Google LLC (EQHXZ8M8AV)", "EQHXZ8M8AV", "Google LLC"},
                                 developerIdAuthority, developerIdKey, root);
    wrongClass_ = leafIdentity({"Apple Distribution: " + maker + " (" + team + ")", team, maker}, relationsAuthority,
                               relationsKey, root);
    withoutTeam_ = leafIdentity({"Developer ID Application: " + maker, "", maker}, developerIdAuthority, developerIdKey,
                                root);

    const Key otherRootKey = newKey();
    const Certificate otherRoot = issue({"Apple Root CA", kAuthorityUnit, kApple}, otherRootKey, nullptr, otherRootKey, true);
    const Key otherIntermediateKey = newKey();
    const Certificate otherIntermediate = issue({"Developer ID Certification Authority", kAuthorityUnit, kApple},
                                                otherIntermediateKey, otherRoot, otherRootKey, true);
    unanchored_ = leafIdentity({"Developer ID Application: " + maker + " (" + team + ")", team, maker},
                               otherIntermediate, otherIntermediateKey, otherRoot);
}

void copyFile(const std::string& source, const std::string& destination) {
    std::ifstream in(source, std::ios::binary);
    require(in.good(), "cannot open the copy source");
    std::ostringstream content;
    content << in.rdbuf();
    struct stat status {};
    require(::stat(source.c_str(), &status) == 0, "cannot examine the copy source");
    const std::string bytes = content.str();
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, status.st_mode & 0777);
    require(fd >= 0, "cannot create the copy");
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::fchmod(fd, status.st_mode & 0777);
    ::close(fd);
    require(written, "cannot write the copy");
}

std::string signForTest(const std::string& path, const std::string& identifier, const TestSigningIdentity* identity,
                        const std::optional<std::string>& requirement) {
    signer::SigningOptions options;
    options.identifier = identifier;
    options.requirement = requirement;
    options.certificate = identity != nullptr ? &identity->certificate : nullptr;
    return hexEncode(signer::signPath(path, options));
}

}  // namespace corvane::testing
