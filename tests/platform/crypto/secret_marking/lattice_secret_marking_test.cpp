// Decapsulation and signing with their secret inputs marked undefined for memcheck. Under valgrind
// (scripts/constant-time-check, which runs this suite only) every branch or memory index that
// depends on a secret is reported as a use of an undefined value; outside valgrind the marks do
// nothing and the test checks the results alone.
#include <gtest/gtest.h>

#include "platform/crypto/keccak.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/crypto/ml_kem.hpp"
#include "tests/platform/crypto/lattice_path_fixture.hpp"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define MARK_SECRET(data, size) VALGRIND_MAKE_MEM_UNDEFINED(data, size)
#define MARK_PUBLIC(data, size) VALGRIND_MAKE_MEM_DEFINED(data, size)
#else
#define MARK_SECRET(data, size) static_cast<void>(0)
#define MARK_PUBLIC(data, size) static_cast<void>(0)
#endif

namespace corvane::crypto {
namespace {

class LatticeSecrets : public OnEachLatticePath {};

SecretBytes seedFrom(const char* label, std::size_t size) {
    Shake256 xof;
    xof.absorb(reinterpret_cast<const std::uint8_t*>(label), std::char_traits<char>::length(label));
    SecretBytes seed(size);
    xof.squeeze(seed.data(), seed.size());
    return seed;
}

// The secret key's secret parts: dk_pke (1152 bytes) and z (its last 32); ek and H(ek) are public.
TEST_P(LatticeSecrets, DecapsulationNeitherBranchesNorIndexesOnTheSecretKey) {
    MlKem768KeyPair pair = mlKem768KeyPairFromSeed(seedFrom("kem", kMlKem768SeedBytes));
    MlKem768Encapsulation sealed = mlKem768Encapsulate(pair.publicKey);
    Bytes changed = sealed.ciphertext;
    changed[3] ^= 0x40;

    SecretBytes secretKey = pair.secretKey;
    MARK_SECRET(secretKey.data(), 1152);
    MARK_SECRET(secretKey.data() + kMlKem768SecretKeyBytes - 32, 32);
    SecretBytes opened = mlKem768Decapsulate(secretKey, sealed.ciphertext);
    MlKem768DecapsulationKey key(secretKey);
    SecretBytes openedAgain = key.decapsulate(sealed.ciphertext);
    SecretBytes rejected = key.decapsulate(changed);

    MARK_PUBLIC(opened.data(), opened.size());
    MARK_PUBLIC(openedAgain.data(), openedAgain.size());
    MARK_PUBLIC(rejected.data(), rejected.size());
    EXPECT_EQ(opened.bytes(), sealed.sharedSecret.bytes());
    EXPECT_EQ(openedAgain.bytes(), sealed.sharedSecret.bytes());
    EXPECT_NE(rejected.bytes(), sealed.sharedSecret.bytes());
}

// The secret key's secret parts: K, s1, s2 and t0 (rho and tr are public). The signing loop's
// rejections and the signature itself are released by the signing code, not here.
TEST_P(LatticeSecrets, SigningNeitherBranchesNorIndexesOnTheSecretKey) {
    MlDsa65KeyPair pair = mlDsa65KeyPairFromSeed(seedFrom("dsa", kMlDsa65SeedBytes));
    SecretBytes secretKey = pair.secretKey;
    MARK_SECRET(secretKey.data() + 32, 32);
    MARK_SECRET(secretKey.data() + 128, kMlDsa65SecretKeyBytes - 128);
    Bytes message = bytesOf("exact-use proof");

    std::vector<Bytes> signatures;
    signatures.push_back(mlDsa65Sign(secretKey, message));
    MlDsa65SigningKey key(secretKey);
    signatures.push_back(key.sign(message));
    signatures.push_back(key.signDeterministic(message));
    for (Bytes& signature : signatures) {
        MARK_PUBLIC(signature.data(), signature.size());
        EXPECT_TRUE(mlDsa65Verify(pair.publicKey, message, signature));
    }
}

CORVANE_ON_EACH_LATTICE_PATH(LatticeSecrets);

}  // namespace
}  // namespace corvane::crypto
