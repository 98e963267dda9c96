#pragma once

#include <memory>

#include "platform/bytes.hpp"

namespace corvane::crypto {

inline constexpr std::size_t kP256PublicKeyBytes = 65;  // X9.63 uncompressed point
inline constexpr std::size_t kP256PrivateKeyBytes = 32;

// A P-256 signing key held as an OpenSSL key object, parsed once per use.
class P256PrivateKey {
public:
    static P256PrivateKey generate();
    // The raw 32-byte scalar; a scalar outside [1, n-1] or of another length throws code 1.
    static P256PrivateKey fromRawScalar(const SecretBytes& scalar);
    ~P256PrivateKey();
    P256PrivateKey(P256PrivateKey&&) noexcept;
    P256PrivateKey& operator=(P256PrivateKey&&) noexcept;

    SecretBytes rawScalar() const;
    Bytes publicKeyX963() const;
    // ECDSA with SHA-256 over the message; DER signature.
    Bytes signDer(const Bytes& message) const;

private:
    explicit P256PrivateKey(void* key) : key_(key) {}
    void* key_;
};

// A malformed public key (not a 65-byte point on the curve) throws code 1; a signature that is not
// strict DER (re-encoding must give the same bytes) throws code 2; a well-formed signature that
// does not verify returns false.
// The two decoding steps of p256VerifyDer on their own, for callers that must decode every input
// before any check decides: throw code 1 and code 2 as above.
void p256CheckPublicKey(const Bytes& publicKeyX963);
void p256CheckDerSignature(const Bytes& derSignature);

bool p256VerifyDer(const Bytes& publicKeyX963, const Bytes& message, const Bytes& derSignature);

}  // namespace corvane::crypto
