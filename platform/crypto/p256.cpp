/*
 * Signs and verifies ECDSA with SHA-256 over P-256 and turns raw scalars and points into OpenSSL
 * key objects and back. A private key, generated or built from a scalar, ends in a handle that one
 * P256PrivateKey owns and frees. A public key comes in as a 65-byte point, and its decoded object
 * is shared through a cache that lives as long as the process. Verification decodes the key first,
 * then checks the signature's encoding, and only then compares, so a bad key is reported ahead of
 * a bad signature.
 */
#include "platform/crypto/p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>

#include "platform/bounded_cache.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/openssl_handle.hpp"

namespace corvane::crypto {

namespace {

using PKey = OpenSslHandle<EVP_PKEY, EVP_PKEY_free>;
using PKeyContext = OpenSslHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdContext = OpenSslHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using BigNum = OpenSslHandle<BIGNUM, BN_clear_free>;
using ParamBuilder = OpenSslHandle<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = OpenSslHandle<OSSL_PARAM, OSSL_PARAM_free>;
using EcGroup = OpenSslHandle<EC_GROUP, EC_GROUP_free>;
using EcPoint = OpenSslHandle<EC_POINT, EC_POINT_free>;
using EcdsaSig = OpenSslHandle<ECDSA_SIG, ECDSA_SIG_free>;

// The header keeps the key as void* so that it needs no OpenSSL types; uses in this class cast it
// back here.
EVP_PKEY* raw(void* key) { return static_cast<EVP_PKEY*>(key); }

// Failure gives an empty handle rather than an exception, so each caller picks the error that
// fits. The selection says whether a public key or a whole key pair is imported.
PKey keyFromData(OSSL_PARAM* params, int selection) {
    PKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (context == nullptr || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, selection, params) != 1) {
        return PKey();
    }
    return PKey(key);
}

PKey decodePublicKey(const Bytes& point) {
    // The length is tested first, so an empty input never reaches point[0]. The 0x04 test matters
    // as well: the hybrid forms, which start with 0x06 or 0x07, are also 65 bytes long.
    if (point.size() != kP256PublicKeyBytes || point[0] != 0x04) {
        throwCryptoError(CryptoErrorCode::malformedKey, "P-256 public key is not a 65-byte X9.63 point");
    }
    EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    // A missing group leaves the point null too, so the one null test below covers both
    // allocations.
    EcPoint ecPoint(group ? EC_POINT_new(group.get()) : nullptr);
    if (ecPoint == nullptr || EC_POINT_oct2point(group.get(), ecPoint.get(), point.data(), point.size(), nullptr) != 1 ||
        EC_POINT_is_on_curve(group.get(), ecPoint.get(), nullptr) != 1) {
        throwCryptoError(CryptoErrorCode::malformedKey, "P-256 public key is not a point on the curve");
    }
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    // The length 0 after the curve name tells OpenSSL to measure the string itself.
    if (builder == nullptr ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
        throwCryptoError(CryptoErrorCode::operationFailed, "P-256 key parameters failed");
    }
    // The builder only refers to the pushed bytes until this call copies them, so the point must
    // stay alive up to here.
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    PKey key = params ? keyFromData(params.get(), EVP_PKEY_PUBLIC_KEY) : PKey();
    if (key == nullptr) throwCryptoError(CryptoErrorCode::malformedKey, "P-256 public key is malformed");
    return key;
}

// Distinct verifying keys one actuator meets: the maker's, the core's signers, the device and
// vault keys of one enrollment, a few dozen at most. An entry is one OpenSSL key object.
constexpr std::size_t kPublicKeyCacheEntries = 64;

using SharedKey = std::shared_ptr<EVP_PKEY>;
using PointBytes = std::array<std::uint8_t, kP256PublicKeyBytes>;

// A point decoded once: decoding (the curve check and OpenSSL's key import) costs more than the
// verification itself. Keyed by the point's own bytes; a malformed point throws and is not kept.
// A key object is only read by verification, which OpenSSL allows from several threads at once.
SharedKey publicKeyFromX963(const Bytes& point) {
    // Another length would not fit the fixed-size cache key, so it must not get past this test.
    if (point.size() != kP256PublicKeyBytes) {
        decodePublicKey(point);  // throws the malformed-key error
    }
    static BoundedCache<PointBytes, SharedKey> keys(kPublicKeyCacheEntries);
    PointBytes bytes{};
    std::copy(point.begin(), point.end(), bytes.begin());
    // The shared pointer takes over the released key together with its free function. Returning it
    // by value gives the caller a reference of its own, so a key dropped from the cache meanwhile
    // stays valid until the caller is done.
    return *keys.findOrCompute(bytes, [&] { return std::optional<SharedKey>(SharedKey(decodePublicKey(point).release(), EVP_PKEY_free)); });
}

// Strict DER: the bytes must parse as an ECDSA signature and re-encode to themselves.
void requireStrictDer(const Bytes& signature) {
    const unsigned char* cursor = signature.data();
    EcdsaSig parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signature.size())));
    // Parsing moves the cursor past what it consumed. A 70-byte signature with one byte appended
    // leaves it at 70 of 71 and is refused.
    if (parsed == nullptr || cursor != signature.data() + signature.size()) {
        throwCryptoError(CryptoErrorCode::malformedSignature, "ECDSA signature is not DER");
    }
    // A null output pointer makes OpenSSL allocate the buffer, which is then ours to free.
    unsigned char* reencoded = nullptr;
    int length = i2d_ECDSA_SIG(parsed.get(), &reencoded);
    // Lengths are compared first, so the byte comparison never runs past the re-encoded buffer or
    // touches it after a failed encoding.
    bool same = length == static_cast<int>(signature.size()) &&
                std::equal(signature.begin(), signature.end(), reencoded);
    // Freed before the throw below, which would otherwise leak it.
    OPENSSL_free(reencoded);
    if (!same) throwCryptoError(CryptoErrorCode::malformedSignature, "ECDSA signature is not strict DER");
}

}  // namespace

// The key is drawn by OpenSSL itself and not through secureRandomFill, so the forced failure for
// tests does not reach it.
P256PrivateKey P256PrivateKey::generate() {
    EVP_PKEY* key = EVP_EC_gen("prime256v1");
    if (key == nullptr) throwCryptoError(CryptoErrorCode::operationFailed, "P-256 key generation failed");
    return P256PrivateKey(key);
}

// Computes the public point from the scalar and imports both, since publicKeyX963 later reads the
// point from the key object.
P256PrivateKey P256PrivateKey::fromRawScalar(const SecretBytes& scalar) {
    if (scalar.size() != kP256PrivateKeyBytes) {
        throwCryptoError(CryptoErrorCode::malformedKey, "P-256 private key must be 32 bytes");
    }
    EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    BigNum d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    if (group == nullptr || d == nullptr) throwCryptoError(CryptoErrorCode::operationFailed, "P-256 setup failed");
    // Zero would give the point at infinity, and values from the order n upwards repeat smaller
    // ones: n + 1 has the same public key as 1.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
        throwCryptoError(CryptoErrorCode::malformedKey, "P-256 private scalar is out of range");
    }
    EcPoint point(EC_POINT_new(group.get()));
    Bytes publicPoint(kP256PublicKeyBytes);
    // The scalar passed in third place multiplies the curve's generator, so the result is d times
    // G.
    if (point == nullptr || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, publicPoint.data(),
                           publicPoint.size(), nullptr) != kP256PublicKeyBytes) {
        throwCryptoError(CryptoErrorCode::operationFailed, "P-256 public key derivation failed");
    }
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (builder == nullptr ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(),
                                         publicPoint.size()) != 1) {
        throwCryptoError(CryptoErrorCode::operationFailed, "P-256 key parameters failed");
    }
    // As with a public key, the scalar and the point must outlive this call, which copies them out
    // of the builder.
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    PKey key = params ? keyFromData(params.get(), EVP_PKEY_KEYPAIR) : PKey();
    if (key == nullptr) throwCryptoError(CryptoErrorCode::malformedKey, "P-256 private key is malformed");
    // Ownership moves from the handle to the new object; without the release both would free the
    // key.
    return P256PrivateKey(key.release());
}

// A moved-from object holds null, which EVP_PKEY_free ignores.
P256PrivateKey::~P256PrivateKey() { EVP_PKEY_free(raw(key_)); }

// Clearing the source leaves a single owner. The moved-from object can only be destroyed or
// assigned to, as it has no key to work with.
P256PrivateKey::P256PrivateKey(P256PrivateKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }

P256PrivateKey& P256PrivateKey::operator=(P256PrivateKey&& other) noexcept {
    // Moving an object onto itself would otherwise free the key it is about to keep.
    if (this != &other) {
        EVP_PKEY_free(raw(key_));
        key_ = other.key_;
        other.key_ = nullptr;
    }
    return *this;
}

SecretBytes P256PrivateKey::rawScalar() const {
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(raw(key_), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
        throwCryptoError(CryptoErrorCode::operationFailed, "P-256 private scalar unavailable");
    }
    // From here the copy of the scalar is wiped when freed, also when the export below throws.
    BigNum owned(d);
    SecretBytes out(kP256PrivateKeyBytes);
    // Pads on the left to the full width: the scalar 1 becomes 31 zero bytes and then 01.
    if (BN_bn2binpad(owned.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) {
        throwCryptoError(CryptoErrorCode::operationFailed, "P-256 private scalar export failed");
    }
    return out;
}

Bytes P256PrivateKey::publicKeyX963() const {
    Bytes out(kP256PublicKeyBytes);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(raw(key_), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(),
                                        &length) != 1 ||
        length != kP256PublicKeyBytes) {
        throwCryptoError(CryptoErrorCode::operationFailed, "P-256 public key export failed");
    }
    return out;
}

Bytes P256PrivateKey::signDer(const Bytes& message) const {
    MdContext context(EVP_MD_CTX_new());
    std::size_t length = 0;
    // With a null output the second call only reports an upper bound for the signature's size.
    if (context == nullptr || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, raw(key_)) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1) {
        throwCryptoError(CryptoErrorCode::operationFailed, "P-256 signing failed");
    }
    Bytes signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1) {
        throwCryptoError(CryptoErrorCode::operationFailed, "P-256 signing failed");
    }
    // The DER length varies with the two integers inside, so the buffer is cut from the bound, 72
    // bytes for P-256, to what was written, often 70 or 71.
    signature.resize(length);
    return signature;
}

// The decoded key is dropped here but goes into the cache, where a later p256VerifyDer can pick it
// up.
void p256CheckPublicKey(const Bytes& publicKeyX963) { publicKeyFromX963(publicKeyX963); }

void p256CheckDerSignature(const Bytes& derSignature) { requireStrictDer(derSignature); }

bool p256VerifyDer(const Bytes& publicKeyX963, const Bytes& message, const Bytes& derSignature) {
    const SharedKey key = publicKeyFromX963(publicKeyX963);
    requireStrictDer(derSignature);
    MdContext context(EVP_MD_CTX_new());
    if (context == nullptr || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        throwCryptoError(CryptoErrorCode::operationFailed, "P-256 verification failed to start");
    }
    // OpenSSL answers 0 for a mismatch and may answer a negative value for an error; both come out
    // as false.
    return EVP_DigestVerify(context.get(), derSignature.data(), derSignature.size(), message.data(),
                            message.size()) == 1;
}

}  // namespace corvane::crypto
