#include <gtest/gtest.h>

#include "platform/corvane_error.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/keccak.hpp"
#include "platform/crypto/ml_kem.hpp"
#include "platform/crypto/random.hpp"
#include "tests/platform/crypto/lattice_path_fixture.hpp"

namespace corvane::crypto {
namespace {

class MlKem768 : public OnEachLatticePath {};

// The accumulated known-answer test: 10 000 key pairs, encapsulations and decapsulations (one with
// the right ciphertext, one with a random one that must take the implicit rejection) drawn from a
// SHAKE128 stream, all outputs hashed into a second SHAKE128. The value is the one for the final
// standard; the earlier draft gave f7db260e…, which must not match.
TEST_P(MlKem768, AccumulatedVectors) {
    Shake128 source;
    Shake128 accumulator;
    for (int iteration = 0; iteration < 10000; ++iteration) {
        SecretBytes seed(kMlKem768SeedBytes);
        source.squeeze(seed.data(), seed.size());
        std::array<std::uint8_t, 32> message{};
        source.squeeze(message.data(), message.size());
        Bytes randomCiphertext(kMlKem768CiphertextBytes);
        source.squeeze(randomCiphertext.data(), randomCiphertext.size());

        MlKem768KeyPair pair = mlKem768KeyPairFromSeed(seed);
        MlKem768Encapsulation encapsulation = mlKem768EncapsulateDeterministic(pair.publicKey, message);
        SecretBytes opened = mlKem768Decapsulate(pair.secretKey, encapsulation.ciphertext);
        ASSERT_EQ(opened.bytes(), encapsulation.sharedSecret.bytes()) << "iteration " << iteration;
        SecretBytes rejected = mlKem768Decapsulate(pair.secretKey, randomCiphertext);

        accumulator.absorb(pair.publicKey.data(), pair.publicKey.size());
        accumulator.absorb(pair.secretKey.data(), pair.secretKey.size());
        accumulator.absorb(encapsulation.ciphertext.data(), encapsulation.ciphertext.size());
        accumulator.absorb(encapsulation.sharedSecret.data(), encapsulation.sharedSecret.size());
        accumulator.absorb(rejected.data(), rejected.size());
    }
    std::array<std::uint8_t, 32> result{};
    accumulator.squeeze(result.data(), result.size());
    EXPECT_EQ(hexEncode(result.data(), result.size()),
              "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

TEST_P(MlKem768, RandomRoundTripAndImplicitRejection) {
    MlKem768KeyPair pair = mlKem768GenerateKeyPair();
    EXPECT_EQ(pair.publicKey.size(), kMlKem768PublicKeyBytes);
    EXPECT_EQ(pair.secretKey.size(), kMlKem768SecretKeyBytes);
    MlKem768Encapsulation first = mlKem768Encapsulate(pair.publicKey);
    MlKem768Encapsulation second = mlKem768Encapsulate(pair.publicKey);
    EXPECT_NE(first.ciphertext, second.ciphertext);
    EXPECT_EQ(mlKem768Decapsulate(pair.secretKey, first.ciphertext).bytes(), first.sharedSecret.bytes());

    Bytes changed = first.ciphertext;
    changed[500] ^= 0x01;
    SecretBytes rejected = mlKem768Decapsulate(pair.secretKey, changed);
    EXPECT_NE(rejected.bytes(), first.sharedSecret.bytes());
    EXPECT_EQ(mlKem768Decapsulate(pair.secretKey, changed).bytes(), rejected.bytes());
}

TEST_P(MlKem768, MalformedInputsThrowCryptoErrors) {
    MlKem768KeyPair pair = mlKem768GenerateKeyPair();
    Bytes ciphertext = mlKem768Encapsulate(pair.publicKey).ciphertext;
    auto expectCode = [](const std::function<void()>& operation, CryptoErrorCode code) {
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const CorvaneError& error) {
            EXPECT_EQ(error.domain(), kCryptoErrorDomain);
            EXPECT_EQ(error.code(), static_cast<std::int64_t>(code));
        }
    };
    Bytes shortKey(pair.publicKey.begin(), pair.publicKey.end() - 1);
    expectCode([&] { mlKem768Encapsulate(shortKey); }, CryptoErrorCode::malformedKey);
    // A 12-bit value of 0xfff (>= q) fails the modulus check, as the first value of t and as its
    // last (the high half of the last three bytes of t).
    Bytes unreducedFirst = pair.publicKey;
    unreducedFirst[0] = 0xff;
    unreducedFirst[1] |= 0x0f;
    expectCode([&] { mlKem768Encapsulate(unreducedFirst); }, CryptoErrorCode::malformedKey);
    Bytes unreducedLast = pair.publicKey;
    unreducedLast[1150] |= 0xf0;
    unreducedLast[1151] = 0xff;
    expectCode([&] { mlKem768Encapsulate(unreducedLast); }, CryptoErrorCode::malformedKey);

    Bytes shortCiphertext(ciphertext.begin(), ciphertext.end() - 1);
    expectCode([&] { mlKem768Decapsulate(pair.secretKey, shortCiphertext); }, CryptoErrorCode::invalidLength);
    SecretBytes shortSecret(pair.secretKey.data(), pair.secretKey.size() - 1);
    expectCode([&] { mlKem768Decapsulate(shortSecret, ciphertext); }, CryptoErrorCode::malformedKey);
    SecretBytes tampered = pair.secretKey;
    tampered[1152 + 10] ^= 1;  // inside the embedded public key: its hash no longer matches
    expectCode([&] { mlKem768Decapsulate(tampered, ciphertext); }, CryptoErrorCode::malformedKey);
    expectCode([&] { mlKem768KeyPairFromSeed(SecretBytes(32)); }, CryptoErrorCode::invalidLength);
}

// The expanded key opens what the one-shot call opens, the implicit rejection included, call
// after call and after a move; it refuses the keys the one-shot call refuses.
TEST_P(MlKem768, ExpandedDecapsulationKeyMatchesTheOneShotCall) {
    MlKem768KeyPair pair = mlKem768GenerateKeyPair();
    MlKem768DecapsulationKey key(pair.secretKey);
    for (int round = 0; round < 3; ++round) {
        MlKem768Encapsulation encapsulation = mlKem768Encapsulate(pair.publicKey);
        Bytes randomCiphertext(kMlKem768CiphertextBytes);
        secureRandomFill(randomCiphertext.data(), randomCiphertext.size());
        EXPECT_EQ(key.decapsulate(encapsulation.ciphertext).bytes(), encapsulation.sharedSecret.bytes());
        EXPECT_EQ(key.decapsulate(randomCiphertext).bytes(),
                  mlKem768Decapsulate(pair.secretKey, randomCiphertext).bytes());
    }
    MlKem768DecapsulationKey moved = std::move(key);
    MlKem768Encapsulation encapsulation = mlKem768Encapsulate(pair.publicKey);
    EXPECT_EQ(moved.decapsulate(encapsulation.ciphertext).bytes(), encapsulation.sharedSecret.bytes());

    SecretBytes tampered = pair.secretKey;
    tampered[1152 + 10] ^= 1;
    EXPECT_THROW(MlKem768DecapsulationKey{tampered}, CorvaneError);
    EXPECT_THROW(MlKem768DecapsulationKey{SecretBytes(kMlKem768SecretKeyBytes - 1)}, CorvaneError);
    EXPECT_THROW(moved.decapsulate(Bytes(kMlKem768CiphertextBytes + 1)), CorvaneError);
}
CORVANE_ON_EACH_LATTICE_PATH(MlKem768);

}  // namespace
}  // namespace corvane::crypto
