#pragma once

// ML-KEM-768 (FIPS 203), the key-encapsulation mechanism behind the exact-use unwrap key and the
// hybrid envelope.
//
//   mlKem768KeyPairFromSeed(seed)        64-byte seed d ‖ z  ->  {public key 1184, secret key 2400}
//   mlKem768GenerateKeyPair()            the same from a fresh random seed (seed kept in the result)
//   mlKem768Encapsulate(publicKey)       -> {ciphertext 1088, shared secret 32}
//   mlKem768Decapsulate(secretKey, ct)   -> shared secret 32; a ciphertext that does not decrypt
//                                           gives the implicit-rejection secret, never an error
//
// Keys and ciphertexts are in the FIPS byte encodings. A public key, secret key or ciphertext of the
// wrong length, a public key whose coefficients are not reduced, or a secret key whose embedded hash
// does not match, throws CorvaneError "CorvaneCrypto" code 1 (key) or 5 (ciphertext length). Secret
// keys, seeds and shared secrets are SecretBytes and are wiped when they leave scope; everything that
// depends on them runs in constant time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/bytes.hpp"

namespace corvane::crypto {

inline constexpr std::size_t kMlKem768SeedBytes = 64;
inline constexpr std::size_t kMlKem768PublicKeyBytes = 1184;
inline constexpr std::size_t kMlKem768SecretKeyBytes = 2400;
inline constexpr std::size_t kMlKem768CiphertextBytes = 1088;
inline constexpr std::size_t kMlKem768SharedSecretBytes = 32;
inline constexpr std::size_t kMlKem768MessageBytes = 32;

struct MlKem768KeyPair {
    SecretBytes seed;  // d ‖ z, from which the pair is derived again
    Bytes publicKey;
    SecretBytes secretKey;
};

struct MlKem768Encapsulation {
    Bytes ciphertext;
    SecretBytes sharedSecret;
};

// Throws code 5 when the seed is not 64 bytes.
MlKem768KeyPair mlKem768KeyPairFromSeed(const SecretBytes& seed);
MlKem768KeyPair mlKem768GenerateKeyPair();

MlKem768Encapsulation mlKem768Encapsulate(const Bytes& publicKey);
// The deterministic internal form with the 32-byte message m given: for known-answer tests only.
MlKem768Encapsulation mlKem768EncapsulateDeterministic(const Bytes& publicKey,
                                                       const std::array<std::uint8_t, 32>& message);

SecretBytes mlKem768Decapsulate(const SecretBytes& secretKey, const Bytes& ciphertext);

// A decapsulation key decoded and expanded once (its secret vector, its public matrix and vector
// in the NTT domain, H(ek)), for a key that decapsulates repeatedly; mlKem768Decapsulate builds one
// per call. The constructor checks the key as mlKem768Decapsulate does; the secret parts are wiped
// when the object is destroyed. Immutable after construction: decapsulate may be called from any
// number of threads at once.
class MlKem768DecapsulationKey {
public:
    explicit MlKem768DecapsulationKey(const SecretBytes& secretKey);
    MlKem768DecapsulationKey(MlKem768DecapsulationKey&&) noexcept;
    MlKem768DecapsulationKey& operator=(MlKem768DecapsulationKey&&) noexcept;
    ~MlKem768DecapsulationKey();

    SecretBytes decapsulate(const Bytes& ciphertext) const;

    struct Expanded;

private:
    std::unique_ptr<Expanded> expanded_;
};

}  // namespace corvane::crypto
