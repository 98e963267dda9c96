#pragma once

// ML-DSA-65 (FIPS 204), the signature scheme of the machine identity key.
//
//   mlDsa65KeyPairFromSeed(seed)              32-byte seed xi -> {public key 1952, secret key 4032}
//   mlDsa65GenerateKeyPair()                  the same from a fresh random seed (kept in the result)
//   mlDsa65Sign(secretKey, message, context)  pure ML-DSA, hedged (fresh 32 random bytes) -> 3309 bytes
//   mlDsa65Verify(publicKey, message, signature, context) -> true or false
//
// The context string is empty unless given and at most 255 bytes. Keys and signatures are in the
// FIPS byte encodings. A key of the wrong length throws CorvaneError "CorvaneCrypto" code 1; a
// context longer than 255 bytes throws code 5 when signing. Verification never throws for a bad
// signature: a signature of the wrong length or one that does not verify gives false (a context
// over 255 bytes gives false too). Seeds and secret keys are SecretBytes, wiped when they leave
// scope; the arithmetic on secret values has no secret-dependent branch or table index (only the
// number of signing attempts, which reveals nothing of the key, varies).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/bytes.hpp"

namespace corvane::crypto {

inline constexpr std::size_t kMlDsa65SeedBytes = 32;
inline constexpr std::size_t kMlDsa65PublicKeyBytes = 1952;
inline constexpr std::size_t kMlDsa65SecretKeyBytes = 4032;
inline constexpr std::size_t kMlDsa65SignatureBytes = 3309;
inline constexpr std::size_t kMlDsa65MaximumContextBytes = 255;

struct MlDsa65KeyPair {
    SecretBytes seed;  // xi, from which the pair is derived again
    Bytes publicKey;
    SecretBytes secretKey;
};

// Throws code 5 when the seed is not 32 bytes.
MlDsa65KeyPair mlDsa65KeyPairFromSeed(const SecretBytes& seed);
MlDsa65KeyPair mlDsa65GenerateKeyPair();

Bytes mlDsa65Sign(const SecretBytes& secretKey, const Bytes& message, const Bytes& context = {});

// The deterministic variant (signing randomness all zero): for known-answer tests and the
// cross-check with other implementations only.
Bytes mlDsa65SignDeterministic(const SecretBytes& secretKey, const Bytes& message, const Bytes& context = {});

bool mlDsa65Verify(const Bytes& publicKey, const Bytes& message, const Bytes& signature, const Bytes& context = {});

// A secret key decoded and expanded once (s1, s2, t0 in the NTT domain, the public matrix), for a
// key that signs repeatedly; mlDsa65Sign builds one per call. The constructor checks the key's
// length; the secret parts are wiped when the object is destroyed. Immutable after construction:
// its members may be called from any number of threads at once.
class MlDsa65SigningKey {
public:
    explicit MlDsa65SigningKey(const SecretBytes& secretKey);
    MlDsa65SigningKey(MlDsa65SigningKey&&) noexcept;
    MlDsa65SigningKey& operator=(MlDsa65SigningKey&&) noexcept;
    ~MlDsa65SigningKey();

    Bytes sign(const Bytes& message, const Bytes& context = {}) const;
    Bytes signDeterministic(const Bytes& message, const Bytes& context = {}) const;

    struct Expanded;

private:
    std::unique_ptr<Expanded> expanded_;
};

// A public key decoded and expanded once (the matrix, t1 in the NTT domain, tr), for a key that
// verifies repeatedly. Same checks, results and thread contract as mlDsa65Verify, which keeps one
// for each of the last few keys it was given (by the digest of their bytes).
class MlDsa65VerifyingKey {
public:
    explicit MlDsa65VerifyingKey(const Bytes& publicKey);
    MlDsa65VerifyingKey(MlDsa65VerifyingKey&&) noexcept;
    MlDsa65VerifyingKey& operator=(MlDsa65VerifyingKey&&) noexcept;
    ~MlDsa65VerifyingKey();

    bool verify(const Bytes& message, const Bytes& signature, const Bytes& context = {}) const;

    struct Expanded;

private:
    std::unique_ptr<Expanded> expanded_;
};

}  // namespace corvane::crypto
