/*
 * Checks ML-DSA-65 key generation, signing and verification on both lattice paths, which the
 * fixture selects before each test and resets afterwards. A fixed accumulated hash pins the
 * deterministic output, and hedged signatures are checked by verifying them. Verification answers
 * false for a bad signature or an overlong context but throws for a malformed public key, while
 * signing throws for a bad key or context. The expanded key objects must agree with the one-shot
 * functions.
 */
#include <gtest/gtest.h>

#include "platform/corvane_error.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/keccak.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "tests/platform/crypto/lattice_path_fixture.hpp"

namespace corvane::crypto {
namespace {

class MlDsa65 : public OnEachLatticePath {};

// The accumulated known-answer test: 100 seeds from a SHAKE128 stream; each public key and the
// deterministic signature of the empty message (empty context) go into a second SHAKE128.
TEST_P(MlDsa65, AccumulatedVectors) {
    // Nothing is absorbed into this sponge, so it yields the SHAKE128 stream of the empty input,
    // and each iteration takes the next seed from it.
    Shake128 source;
    Shake128 accumulator;
    for (int iteration = 0; iteration < 100; ++iteration) {
        SecretBytes seed(kMlDsa65SeedBytes);
        source.squeeze(seed.data(), seed.size());
        MlDsa65KeyPair pair = mlDsa65KeyPairFromSeed(seed);
        Bytes signature = mlDsa65SignDeterministic(pair.secretKey, {});
        // The final hash only tells that something differed, so this check names the iteration
        // when a signature does not even verify.
        ASSERT_TRUE(mlDsa65Verify(pair.publicKey, {}, signature)) << "iteration " << iteration;
        // The order matters: public key first, then signature, as the expected hash covers the
        // bytes in this sequence.
        accumulator.absorb(pair.publicKey.data(), pair.publicKey.size());
        accumulator.absorb(signature.data(), signature.size());
    }
    std::array<std::uint8_t, 32> result{};
    accumulator.squeeze(result.data(), result.size());
    EXPECT_EQ(hexEncode(result.data(), result.size()),
              "8358a1843220194417cadbc2651295cd8fc65125b5a5c1a239a16dc8b57ca199");
}

TEST_P(MlDsa65, HedgedSignaturesVerifyAndBindMessageContextAndKey) {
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

    // Leaving out the context means an empty one, so a signature made with "corvane" must not
    // verify.
    EXPECT_FALSE(mlDsa65Verify(pair.publicKey, message, first));
    EXPECT_FALSE(mlDsa65Verify(pair.publicKey, bytesOf("lifecycle envelopf"), first, context));
    EXPECT_FALSE(mlDsa65Verify(other.publicKey, message, first, context));
    // The positions cover the three parts of a signature: the challenge hash in bytes 0 to 47, the
    // response vector in 48 to 3247, and the hint in 3248 to 3308. The ends of the first two parts
    // and the very last byte are among them.
    for (std::size_t position : {0U, 47U, 48U, 1000U, 3247U, 3300U, 3308U}) {
        Bytes changed = first;
        changed[position] ^= 0x01;
        EXPECT_FALSE(mlDsa65Verify(pair.publicKey, message, changed, context)) << "byte " << position;
    }
    // A signature of the wrong length is simply not valid: the answer is false, with no exception,
    // and the same goes for an empty one.
    Bytes truncated(first.begin(), first.end() - 1);
    EXPECT_FALSE(mlDsa65Verify(pair.publicKey, message, truncated, context));
    EXPECT_FALSE(mlDsa65Verify(pair.publicKey, message, {}, context));
    // A context of 256 bytes is over the limit. Verifying reports false, whereas signing with one
    // throws, as the next test shows.
    EXPECT_FALSE(mlDsa65Verify(pair.publicKey, message, first, Bytes(256, 1)));

    // The same seed gives the same key pair.
    EXPECT_EQ(mlDsa65KeyPairFromSeed(pair.seed).publicKey, pair.publicKey);
}

TEST_P(MlDsa65, MalformedKeysAndContextsThrowCryptoErrors) {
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
    // 255 bytes is the longest context allowed, since its length is encoded in a single byte.
    EXPECT_TRUE(mlDsa65Verify(pair.publicKey, {}, mlDsa65Sign(pair.secretKey, {}, Bytes(255, 7)), Bytes(255, 7)));
}

// The expanded keys sign and verify as the one-shot calls do, call after call and after a move.
TEST_P(MlDsa65, ExpandedKeysMatchTheOneShotCalls) {
    MlDsa65KeyPair pair = mlDsa65GenerateKeyPair();
    MlDsa65SigningKey signingKey(pair.secretKey);
    MlDsa65VerifyingKey verifyingKey(pair.publicKey);
    Bytes context = bytesOf("corvane");
    // The messages are empty, short, and long enough to span many hash blocks. Reusing the same
    // key objects for all three would reveal state left over from an earlier call.
    for (const Bytes& message : {Bytes{}, bytesOf("session proof"), Bytes(5000, 0x5a)}) {
        // Only deterministic signatures can be compared byte for byte. The hedged one below is
        // checked by verifying it both ways.
        Bytes deterministic = signingKey.signDeterministic(message, context);
        EXPECT_EQ(deterministic, mlDsa65SignDeterministic(pair.secretKey, message, context));
        Bytes hedged = signingKey.sign(message, context);
        EXPECT_NE(hedged, deterministic);
        EXPECT_TRUE(verifyingKey.verify(message, hedged, context));
        EXPECT_TRUE(mlDsa65Verify(pair.publicKey, message, hedged, context));
        EXPECT_FALSE(verifyingKey.verify(message, hedged));
        Bytes changed = hedged;
        // Byte 100 falls in the response vector, so the signature keeps its length and fails on
        // its content.
        changed[100] ^= 0x10;
        EXPECT_FALSE(verifyingKey.verify(message, changed, context));
    }
    // From here on only the moved-to objects are used, and they must carry everything needed to
    // sign and verify.
    MlDsa65SigningKey movedSigner = std::move(signingKey);
    MlDsa65VerifyingKey movedVerifier = std::move(verifyingKey);
    EXPECT_TRUE(movedVerifier.verify({}, movedSigner.sign({})));

    // The constructors check the key size, so a wrong length is refused before any message is
    // involved.
    EXPECT_THROW(MlDsa65SigningKey{SecretBytes(kMlDsa65SecretKeyBytes + 1)}, CorvaneError);
    EXPECT_THROW(MlDsa65VerifyingKey{Bytes(kMlDsa65PublicKeyBytes - 1)}, CorvaneError);
    EXPECT_THROW(movedSigner.sign({}, Bytes(256, 0)), CorvaneError);
}
// Registers the suite once per path. Without it the parameterised tests above would have no
// parameter values to run with.
CORVANE_ON_EACH_LATTICE_PATH(MlDsa65);

}  // namespace
}  // namespace corvane::crypto
