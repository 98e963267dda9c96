#include <gtest/gtest.h>

#include "common/corvane_error.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/keccak.hpp"
#include "platform/crypto/ml_dsa.hpp"

namespace corvane::crypto {
namespace {

// The accumulated known-answer test: 100 seeds from a SHAKE128 stream; each public key and the
// deterministic signature of the empty message (empty context) go into a second SHAKE128.
TEST(MlDsa65, AccumulatedVectors) {
    Shake128 source;
    Shake128 accumulator;
    for (int iteration = 0; iteration < 100; ++iteration) {
        SecretBytes seed(kMlDsa65SeedBytes);
        source.squeeze(seed.data(), seed.size());
        MlDsa65KeyPair pair = mlDsa65KeyPairFromSeed(seed);
        Bytes signature = mlDsa65SignDeterministic(pair.secretKey, {});
        ASSERT_TRUE(mlDsa65Verify(pair.publicKey, {}, signature)) << "iteration " << iteration;
        accumulator.absorb(pair.publicKey.data(), pair.publicKey.size());
        accumulator.absorb(signature.data(), signature.size());
    }
    std::array<std::uint8_t, 32> result{};
    accumulator.squeeze(result.data(), result.size());
    EXPECT_EQ(hexEncode(result.data(), result.size()),
              "8358a1843220194417cadbc2651295cd8fc65125b5a5c1a239a16dc8b57ca199");
}

TEST(MlDsa65, HedgedSignaturesVerifyAndBindMessageContextAndKey) {
    MlDsa65KeyPair pair = mlDsa65GenerateKeyPair();
    MlDsa65KeyPair other = mlDsa65GenerateKeyPair();
    Bytes message = bytesOf("lifecycle envelope");
    Bytes context = bytesOf("corvane");
    Bytes first = mlDsa65Sign(pair.secretKey, message, context);
    Bytes second = mlDsa65Sign(pair.secretKey, message, context);
    EXPECT_EQ(first.size(), kMlDsa65SignatureBytes);
    EXPECT_NE(first, second);  // hedged: fresh randomness each time
    EXPECT_TRUE(mlDsa65Verify(pair.publicKey, message, first, context));
    EXPECT_TRUE(mlDsa65Verify(pair.publicKey, message, second, context));

    EXPECT_FALSE(mlDsa65Verify(pair.publicKey, message, first));
    EXPECT_FALSE(mlDsa65Verify(pair.publicKey, bytesOf("lifecycle envelopf"), first, context));
    EXPECT_FALSE(mlDsa65Verify(other.publicKey, message, first, context));
    for (std::size_t position : {0U, 47U, 48U, 1000U, 3247U, 3300U, 3308U}) {
        Bytes changed = first;
        changed[position] ^= 0x01;
        EXPECT_FALSE(mlDsa65Verify(pair.publicKey, message, changed, context)) << "byte " << position;
    }
    Bytes truncated(first.begin(), first.end() - 1);
    EXPECT_FALSE(mlDsa65Verify(pair.publicKey, message, truncated, context));
    EXPECT_FALSE(mlDsa65Verify(pair.publicKey, message, {}, context));
    EXPECT_FALSE(mlDsa65Verify(pair.publicKey, message, first, Bytes(256, 1)));

    // The same seed gives the same key pair.
    EXPECT_EQ(mlDsa65KeyPairFromSeed(pair.seed).publicKey, pair.publicKey);
}

TEST(MlDsa65, MalformedKeysAndContextsThrowCryptoErrors) {
    MlDsa65KeyPair pair = mlDsa65GenerateKeyPair();
    auto expectCode = [](const std::function<void()>& operation, CryptoErrorCode code) {
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const CorvaneError& error) {
            EXPECT_EQ(error.domain(), kCryptoErrorDomain);
            EXPECT_EQ(error.code(), static_cast<std::int64_t>(code));
        }
    };
    Bytes signature = mlDsa65Sign(pair.secretKey, {});
    Bytes shortKey(pair.publicKey.begin(), pair.publicKey.end() - 1);
    expectCode([&] { mlDsa65Verify(shortKey, {}, signature); }, CryptoErrorCode::malformedKey);
    SecretBytes shortSecret(pair.secretKey.data(), pair.secretKey.size() - 1);
    expectCode([&] { mlDsa65Sign(shortSecret, {}); }, CryptoErrorCode::malformedKey);
    expectCode([&] { mlDsa65Sign(pair.secretKey, {}, Bytes(256, 0)); }, CryptoErrorCode::invalidLength);
    expectCode([&] { mlDsa65KeyPairFromSeed(SecretBytes(31)); }, CryptoErrorCode::invalidLength);
    EXPECT_TRUE(mlDsa65Verify(pair.publicKey, {}, mlDsa65Sign(pair.secretKey, {}, Bytes(255, 7)), Bytes(255, 7)));
}

}  // namespace
}  // namespace corvane::crypto
