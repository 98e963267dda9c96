/*
 * Checks a signer's certificates against an anchor with OpenSSL and reduces them to plain values:
 * a key point and some names. Verification goes through two process-wide bounded caches. The outer
 * one holds a chain's facts under a digest of anchor and chain; when it has no answer, the inner
 * one supplies the anchor already parsed into a store. OpenSSL objects belong to smart pointers,
 * and the places where ownership passes to or stays with the library are where a change needs most
 * care.
 */
#include "platform/code_signing/certificate_chain.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "platform/bounded_cache.hpp"
#include "platform/crypto/digest.hpp"

namespace corvane::codesign {
namespace {

// The free function is a template argument, so the pointer needs no deleter passed at
// construction.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Frees the stack together with its certificates, so a certificate pushed on it must have no other
// owner.
void freeCertificateStack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
using CertificateStack = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertificateStack>>;

Certificate parseDer(const Bytes& der) {
    const unsigned char* cursor = der.data();
    Certificate certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    // d2i_X509 moves the cursor past what it parsed. Stopping short of the end means trailing
    // bytes: a 700-byte certificate in a 701-byte buffer is refused.
    if (certificate == nullptr || cursor != der.data() + der.size()) {
        return Certificate();
    }
    return certificate;
}

// Only the anchor is read this way; a signature's own certificates must be DER. From PEM text the
// first certificate is taken.
Certificate parseDerOrPem(const Bytes& bytes) {
    if (auto certificate = parseDer(bytes)) {
        return certificate;
    }
    Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    return Certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The one value of an attribute in a name; none when absent or repeated.
std::optional<std::string> singleAttribute(const X509_NAME* name, int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    // The second search starts after the first hit, so finding anything means the attribute is
    // repeated. Choosing one of two OUs would be arbitrary, so neither is used.
    if (index < 0 || X509_NAME_get_index_by_NID(name, nid, index) >= 0) {
        return std::nullopt;
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) {
        return std::nullopt;
    }
    // Built from the length, so a zero byte inside the name is kept and can't cut it short: "ab",
    // a zero byte and "cd" stay five bytes.
    std::string value(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return value;
}

// The values follow the field order of CertificateNames; both have the same type, so swapping them
// would still compile.
CertificateNames namesOf(const X509* certificate) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    return {singleAttribute(subject, NID_commonName), singleAttribute(subject, NID_organizationalUnitName)};
}

// Gives the uncompressed form: 0x04, then X in bytes 1 to 32 and Y in bytes 33 to 64. A null key
// or one on another curve gives an empty result.
Bytes p256Point(EVP_PKEY* key) {
    char group[32] = {};
    if (key == nullptr || !EVP_PKEY_is_a(key, "EC") ||
        EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1 ||
        std::string(group) != "prime256v1") {
        return {};
    }
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    const bool read = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
    // Both numbers get an owner before the result is looked at, so X is freed even when reading Y
    // failed.
    BigNum ownedX(x);
    BigNum ownedY(y);
    Bytes point(65, 0);
    point[0] = 0x04;
    // Padded on the left to 32 bytes: an X that needs only 31 gets a leading zero, and Y still
    // starts at byte 33.
    if (!read || BN_bn2binpad(x, point.data() + 1, 32) != 32 || BN_bn2binpad(y, point.data() + 33, 32) != 32) {
        return {};
    }
    return point;
}

}  // namespace

// Reads what the certificate says of itself; who issued it is not checked here.
std::optional<CertificateNames> certificateNames(const Bytes& der) {
    auto certificate = parseDer(der);
    if (!certificate) {
        return std::nullopt;
    }
    return namesOf(certificate.get());
}

// The key is borrowed from the certificate, which therefore has to outlive the call to p256Point.
Bytes certificateP256PublicKey(const Bytes& der) {
    auto certificate = parseDer(der);
    return certificate ? p256Point(X509_get0_pubkey(certificate.get())) : Bytes();
}

namespace {

// Distinct anchors a process verifies against: the compiled-in one (tests add a few of their own).
constexpr std::size_t kAnchorStoreCacheEntries = 4;
// Distinct signer chains one actuator meets: the maker's few leaves under its intermediates, the
// callers' and bridges' signers. An entry is a key point and a few names.
constexpr std::size_t kVerifiedChainCacheEntries = 64;

// The anchor parsed once into a store of its own; an X509_STORE is safe for concurrent
// verifications (each has its own context).
using SharedStore = std::shared_ptr<X509_STORE>;

// Keyed by the anchor's bytes as given, so the DER and PEM forms of one certificate take two
// entries. The caller gets its own share of the store, which stays alive if the cache drops the
// entry during a verification. Null when the anchor can't be read.
SharedStore anchorStore(const Bytes& anchor) {
    static BoundedCache<crypto::Sha256Digest, SharedStore> stores(kAnchorStoreCacheEntries);
    return stores
        .findOrCompute(crypto::sha256(anchor),
                       [&]() -> std::optional<SharedStore> {
                           auto certificate = parseDerOrPem(anchor);
                           SharedStore store(X509_STORE_new(), X509_STORE_free);
                           // The store takes its own reference to the certificate, so the local
                           // one may go at the end of this block.
                           if (!certificate || !store || X509_STORE_add_cert(store.get(), certificate.get()) != 1) {
                               return std::nullopt;
                           }
                           return store;
                       })
        .value_or(nullptr);
}

// The list must not be empty; verifyCertificateChain sees to that.
std::optional<VerifiedChain> verifyUncached(const std::vector<Bytes>& certificates, X509_STORE* store) {
    auto leaf = parseDer(certificates.front());
    CertificateStack untrusted(sk_X509_new_null());
    if (!leaf || !untrusted) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < certificates.size(); ++i) {
        auto certificate = parseDer(certificates[i]);
        if (!certificate || sk_X509_push(untrusted.get(), certificate.get()) == 0) {
            return std::nullopt;
        }
        // Released only after the push succeeded, since the stack now frees it. Without this it
        // would be freed twice; released before a failed push, it would leak.
        certificate.release();
    }
    StoreContext context(X509_STORE_CTX_new());
    // The context borrows the leaf and the helpers. Both are declared before it and so are
    // destroyed after it.
    if (!context || X509_STORE_CTX_init(context.get(), store, leaf.get(), untrusted.get()) != 1) {
        return std::nullopt;
    }
    // Has to follow the init, which sets up the context's parameters afresh, and precede the
    // verification.
    X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_NO_CHECK_TIME);
    if (X509_verify_cert(context.get()) != 1) {
        return std::nullopt;
    }
    VerifiedChain verified;
    verified.leafPublicKeyX963 = p256Point(X509_get0_pubkey(leaf.get()));
    verified.leafOrganizationalUnit = namesOf(leaf.get()).organizationalUnit.value_or("");
    // The chain as OpenSSL built it, not the list passed in: a leaf and one intermediate that
    // reach a root in the store give three summaries, and a helper that wasn't needed gives none.
    // It belongs to the context, so only copies of the names leave here.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        verified.summaries.push_back(namesOf(sk_X509_value(chain, i)).commonName);
    }
    return verified;
}

// The chain and the anchor, each certificate framed by its length so no two lists digest alike.
crypto::Sha256Digest chainKey(const std::vector<Bytes>& certificates, const Bytes& anchor) {
    crypto::Sha256Hasher hasher;
    // Without the lengths, the same 1200 bytes split as 700 and 500 or as 600 and 600 would give
    // one key.
    auto framed = [&hasher](const Bytes& bytes) {
        hasher.updateLength(bytes.size());
        hasher.update(bytes.data(), bytes.size());
    };
    // With the anchor in the key, a chain verified against one anchor is never answered from
    // memory for another.
    framed(anchor);
    for (const Bytes& certificate : certificates) framed(certificate);
    return hasher.finish();
}

}  // namespace

std::optional<VerifiedChain> verifyCertificateChain(const std::vector<Bytes>& certificates, const Bytes& anchor) {
    if (certificates.empty()) {
        return std::nullopt;
    }
    // A verified chain's facts are a function of its bytes and the anchor's (validity dates are
    // not checked), so they are kept; a chain that fails is examined again each time.
    static BoundedCache<crypto::Sha256Digest, VerifiedChain> verified(kVerifiedChainCacheEntries);
    return verified.findOrCompute(chainKey(certificates, anchor), [&]() -> std::optional<VerifiedChain> {
        const SharedStore store = anchorStore(anchor);
        return store ? verifyUncached(certificates, store.get()) : std::nullopt;
    });
}

}  // namespace corvane::codesign
