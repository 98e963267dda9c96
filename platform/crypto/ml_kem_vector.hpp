#pragma once

// ML-KEM-768's inner public-key encryption on the vector path: 16-bit polynomials and the AVX2
// kernels of ml_kem_avx2.hpp, four Keccak sponges at a time for the matrix and the noise. Gives the
// same bytes as the portable code in ml_kem.cpp; only called where latticeVectorPath() holds.

#include <array>
#include <cstdint>

#include "platform/crypto/keccak_x4_sponges.hpp"
#include "platform/crypto/ml_kem_parameters.hpp"

namespace corvane::crypto::detail::kem_vector {

struct Poly {
    alignas(32) std::int16_t c[kem::kN];
};
using PolyVector = std::array<Poly, kem::kK>;
using Matrix = std::array<PolyVector, kem::kK>;  // a[i][j] = SampleNTT(rho ‖ j ‖ i)

// An encapsulation key decoded and expanded: t and the matrix in the NTT domain.
struct PublicKey {
    Matrix a;
    PolyVector t;
};

// Decodes t (reduced mod q), expands the matrix and computes H(ek) into publicKeyHash (32 bytes).
// The hash, the matrix's sponges and `alongside` (a further sponge, or null) run in one four-way
// batch. Returns false when a value of t was not below q; everything is done all the same.
bool expandPublicKey(const std::uint8_t* encryptionKey, PublicKey& key, std::uint8_t* publicKeyHash,
                     const SpongeTask* alongside);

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

}  // namespace corvane::crypto::detail::kem_vector
