/*
 * Holds the classical primitives to published vectors and to their error contract. Hashing, HMAC,
 * HKDF, ChaCha20-Poly1305 and X25519 are compared with fixed outputs, while P-256 keys are
 * generated fresh, so those tests check round trips and refusals instead. Input of the wrong shape
 * must throw CorvaneError, whereas a well-formed signature that does not match gives false. The
 * last test switches a shared failure flag for the random source on and then off again.
 */
#include <gtest/gtest.h>

#include "platform/corvane_error.hpp"
#include "platform/crypto/chacha20_poly1305.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/p256.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/x25519.hpp"

namespace corvane::crypto {
namespace {

// Spaces and newlines are dropped before decoding, so long vectors can be laid out in groups.
Bytes hex(std::string_view text) {
    std::string compact;
    for (char c : text) {
        if (c != ' ' && c != '\n') compact.push_back(c);
    }
    return hexDecode(compact).value();
}

TEST(Sha256, KnownDigests) {
    auto empty = sha256(std::string_view());
    EXPECT_EQ(hexEncode(empty.data(), empty.size()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Feeding "ab" and then "c" must give the digest of "abc", so the result cannot depend on how
    // the input is split.
    Sha256Hasher hasher;
    hasher.update("ab");
    hasher.update("c");
    auto abc = hasher.finish();
    EXPECT_EQ(hexEncode(abc.data(), abc.size()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hmac, Rfc4231Case2) {
    EXPECT_EQ(hexEncode(hmacSha256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hkdf, Rfc5869AppendixA1) {
    Bytes ikm(22, 0x0b);
    // The arguments are key material, salt, info and output length. 42 bytes is more than one
    // 32-byte HMAC block, so the expansion has to run a second round and keep 10 bytes of it.
    SecretBytes okm = hkdfSha256(ikm, hex("000102030405060708090a0b0c"), hex("f09d82478f0519d27ef4"), 42);
    EXPECT_EQ(hexEncode(okm.bytes()),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(ChaChaPoly, Rfc8439Section282) {
    SecretBytes key(hex("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3"));
    Bytes nonce = hex("070000004041424344454647");
    Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
    Bytes plaintext = bytesOf(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.");
    Bytes sealed = chachaPolySeal(key, nonce, plaintext, aad);
    Bytes expectedCipher = hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
        "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
        "86cec64b6116");
    Bytes expectedTag = hex("1ae10b594f09e26a7e902ecbd0600691");
    // A sealed box is the nonce, the ciphertext and the tag in that order: 12 + 114 + 16 = 142
    // bytes here. Opening takes no separate nonce because it is carried in front.
    Bytes expected = nonce;
    expected.insert(expected.end(), expectedCipher.begin(), expectedCipher.end());
    expected.insert(expected.end(), expectedTag.begin(), expectedTag.end());
    EXPECT_EQ(sealed, expected);
    EXPECT_EQ(chachaPolyOpen(key, sealed, aad).bytes(), plaintext);
}

TEST(ChaChaPoly, RefusesChangedBoxAadAndShortInput) {
    SecretBytes key(Bytes(32, 7));
    Bytes sealed = chachaPolySeal(key, Bytes(12, 1), bytesOf("secret"), bytesOf("aad"));
    Bytes flipped = sealed;
    // Index 14 lies past the 12-byte nonce, so this flips a bit in the third ciphertext byte.
    flipped[14] ^= 1;
    // Running without an error is recorded as a failure too, and both domain and code are
    // compared, so a refusal for another reason does not pass.
    auto expectCode = [](auto&& action, std::int64_t code) {
        try {
            action();
            ADD_FAILURE() << "no error";
        } catch (const CorvaneError& error) {
            EXPECT_EQ(error.domain(), "CorvaneCrypto");
            EXPECT_EQ(error.code(), code);
        }
    };
    // Code 6 is expected when the sizes are right but authentication fails, code 5 when a length
    // is wrong.
    expectCode([&] { chachaPolyOpen(key, flipped, bytesOf("aad")); }, 6);
    expectCode([&] { chachaPolyOpen(key, sealed, bytesOf("other")); }, 6);
    // 27 bytes is one short of the smallest possible box, a 12-byte nonce plus a 16-byte tag
    // around an empty plaintext.
    expectCode([&] { chachaPolyOpen(key, Bytes(27, 0), {}); }, 5);
    expectCode([&] { chachaPolySeal(SecretBytes(Bytes(31, 0)), Bytes(12, 0), Bytes{}, {}); }, 5);
}

TEST(X25519, Rfc7748Section61) {
    SecretBytes alice(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    SecretBytes bob(hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
    Bytes alicePublic = x25519PublicKey(alice);
    Bytes bobPublic = x25519PublicKey(bob);
    EXPECT_EQ(hexEncode(alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hexEncode(bobPublic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own private key with the other's public key, and both must reach the
    // same secret.
    EXPECT_EQ(hexEncode(x25519SharedSecret(alice, bobPublic).bytes()), shared);
    EXPECT_EQ(hexEncode(x25519SharedSecret(bob, alicePublic).bytes()), shared);
    EXPECT_THROW(x25519SharedSecret(alice, Bytes(31, 1)), CorvaneError);
}

TEST(P256, SignVerifyAndTheDifferenceBetweenMalformedAndWrong) {
    P256PrivateKey key = P256PrivateKey::generate();
    P256PrivateKey restored = P256PrivateKey::fromRawScalar(key.rawScalar());
    Bytes publicKey = key.publicKeyX963();
    // Uncompressed X9.63 form is a 0x04 byte, then X and Y of 32 bytes each. The size is asserted
    // because index 64 and a 33-byte prefix are used below.
    ASSERT_EQ(publicKey.size(), 65u);
    EXPECT_EQ(restored.publicKeyX963(), publicKey);

    Bytes message = bytesOf("message");
    // Signing with the restored key and verifying under the first key's public half shows that the
    // raw scalar carries the whole private key.
    Bytes signature = restored.signDer(message);
    EXPECT_TRUE(p256VerifyDer(publicKey, message, signature));
    // Well-formed but wrong: false, not an error.
    EXPECT_FALSE(p256VerifyDer(publicKey, bytesOf("other"), signature));
    EXPECT_FALSE(p256VerifyDer(P256PrivateKey::generate().publicKeyX963(), message, signature));

    // Malformed: thrown.
    Bytes notOnCurve = publicKey;
    // This changes the lowest bit of Y. For a given X only two Y values lie on the curve, so the
    // new point is off it.
    notOnCurve[64] ^= 1;
    EXPECT_THROW(p256VerifyDer(notOnCurve, message, signature), CorvaneError);
    EXPECT_THROW(p256VerifyDer(Bytes(publicKey.begin(), publicKey.begin() + 33), message, signature), CorvaneError);
    // An empty SEQUENCE is valid DER but holds neither r nor s.
    EXPECT_THROW(p256VerifyDer(publicKey, message, Bytes{0x30, 0x00}), CorvaneError);
    Bytes trailing = signature;
    trailing.push_back(0);
    EXPECT_THROW(p256VerifyDer(publicKey, message, trailing), CorvaneError);
    // A long-form length where the short form fits is not strict DER.
    Bytes longForm{0x30, 0x81, static_cast<std::uint8_t>(signature[1])};
    // The contents are copied unchanged from index 2, so only the length encoding differs: 30 45
    // becomes 30 81 45, for example. A P-256 signature has at most 70 content bytes, so the short
    // form always fits.
    longForm.insert(longForm.end(), signature.begin() + 2, signature.end());
    EXPECT_THROW(p256VerifyDer(publicKey, message, longForm), CorvaneError);
}

TEST(P256, RawScalarBounds) {
    // A private scalar must lie between 1 and the group order minus 1. Zero is below that range
    // and 32 bytes of 0xff are above it.
    EXPECT_THROW(P256PrivateKey::fromRawScalar(SecretBytes(Bytes(32, 0))), CorvaneError);
    EXPECT_THROW(P256PrivateKey::fromRawScalar(SecretBytes(Bytes(32, 0xff))), CorvaneError);
    EXPECT_THROW(P256PrivateKey::fromRawScalar(SecretBytes(Bytes(31, 1))), CorvaneError);
    Bytes one(32, 0);
    // Read big-endian this is the number 1, the smallest scalar allowed.
    one[31] = 1;
    EXPECT_NO_THROW(P256PrivateKey::fromRawScalar(SecretBytes(one)));
}

TEST(SecureRandom, FailureSwitchMakesDrawsThrow) {
    EXPECT_EQ(secureRandomBytes(16).size(), 16u);
    setRandomSourceFailureForTesting(true);
    EXPECT_THROW(secureRandomBytes(4), CorvaneError);
    // The switch outlives the test, so leaving it on would make later draws in the same process
    // throw.
    setRandomSourceFailureForTesting(false);
}

}  // namespace
}  // namespace corvane::crypto
