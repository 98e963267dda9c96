#pragma once

// ML-KEM-768's inner public-key encryption in portable C++: coefficients kept fully reduced in
// [0, q) in 32-bit words, one Keccak sponge at a time. The reference for the vector path
// (ml_kem_vector.hpp), which has the same calls and gives the same bytes.

#include <array>
#include <cstdint>

#include "platform/crypto/ml_kem_parameters.hpp"

namespace corvane::crypto::detail::kem_portable {

using Poly = std::array<std::uint32_t, kem::kN>;
using PolyVector = std::array<Poly, kem::kK>;
using Matrix = std::array<PolyVector, kem::kK>;  // a[i][j] = SampleNTT(rho ‖ j ‖ i)

// An encapsulation key decoded and expanded: t and the matrix in the NTT domain.
struct PublicKey {
    Matrix a;
    PolyVector t;
};

// Decodes t (reduced mod q), expands the matrix and computes H(ek) into publicKeyHash (32 bytes).
// Returns false when a value of t was not below q; everything is done all the same.
bool expandPublicKey(const std::uint8_t* encryptionKey, PublicKey& key, std::uint8_t* publicKeyHash);

// K-PKE.KeyGen from (rho, sigma) = G(d ‖ k): ek (1184 bytes) and dk_pke (1152 bytes).
void keyGen(const std::uint8_t* rho, const std::uint8_t* sigma, std::uint8_t* encryptionKey,
            std::uint8_t* decryptionKey);
// K-PKE.Encrypt(ek, m, r) into 1088 bytes.
void encrypt(const PublicKey& key, const std::uint8_t* message, const std::uint8_t* randomness,
             std::uint8_t* ciphertext);
// dk_pke decoded (reduced mod q): secret.
void decodeSecretVector(const std::uint8_t* decryptionKey, PolyVector& s);
// K-PKE.Decrypt(dk_pke, c) into the 32-byte message.
void decrypt(const PolyVector& s, const std::uint8_t* ciphertext, std::uint8_t* message);

}  // namespace corvane::crypto::detail::kem_portable
