/*
 * Runs both algorithms from fixed inputs and compares a single digest over their outputs with a
 * recorded one, then uses the same outputs for round trips. One helper computes the keys,
 * ciphertext, secret and signature, so the digest check and the later decapsulation and
 * verification look at the same values.
 */
#include "platform/secure_enclave/self_test.hpp"

#include "platform/corvane_error.hpp"
#include "platform/crypto/keccak.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/crypto/ml_kem.hpp"

namespace corvane::secure_enclave::detail {

namespace {

// SHA3-256 over the ML-KEM-768 public key, ciphertext and shared secret and the ML-DSA-65 public
// key and signature below. Recorded from this code after it matched the accumulated known-answer
// vectors and the independent JavaScript implementation.
constexpr const char* kRecordedDigest = "3e6d9ce9b0d593dee4e540f6f437df5c9219267b8bbdbfb4d06e04fcb33c9299";

// Gives 0, 1, 2 and so on, up to 63 for the 64-byte ML-KEM-768 seed: fixed and public, for the
// test only.
SecretBytes countingSeed(std::size_t size) {
    SecretBytes seed(size);
    for (std::size_t i = 0; i < size; ++i) seed[i] = static_cast<std::uint8_t>(i);
    return seed;
}

struct Outputs {
    Bytes kemPublicKey;
    SecretBytes kemSecretKey;
    Bytes ciphertext;
    SecretBytes sharedSecret;
    Bytes dsaPublicKey;
    Bytes signature;
    std::string digestHex;
};

const Bytes& selfTestMessage() {
    static const Bytes message = bytesOf("corvane secure enclave self-test");
    return message;
}

Outputs knownAnswers() {
    Outputs outputs;
    crypto::MlKem768KeyPair kem = crypto::mlKem768KeyPairFromSeed(countingSeed(crypto::kMlKem768SeedBytes));
    std::array<std::uint8_t, 32> message{};
    message.fill(0x5a);
    crypto::MlKem768Encapsulation encapsulation = crypto::mlKem768EncapsulateDeterministic(kem.publicKey, message);
    crypto::MlDsa65KeyPair dsa = crypto::mlDsa65KeyPairFromSeed(countingSeed(crypto::kMlDsa65SeedBytes));
    Bytes signature = crypto::mlDsa65SignDeterministic(dsa.secretKey, selfTestMessage());

    // The order is part of the recorded digest: 1184 + 1088 + 32 + 1952 + 3309 = 7565 bytes in
    // all. Swapping two calls changes the result although the algorithms are right.
    crypto::Sha3_256 digest;
    digest.absorb(kem.publicKey.data(), kem.publicKey.size());
    digest.absorb(encapsulation.ciphertext.data(), encapsulation.ciphertext.size());
    digest.absorb(encapsulation.sharedSecret.data(), encapsulation.sharedSecret.size());
    digest.absorb(dsa.publicKey.data(), dsa.publicKey.size());
    digest.absorb(signature.data(), signature.size());
    auto value = digest.finish();

    outputs.kemPublicKey = kem.publicKey;
    outputs.kemSecretKey = kem.secretKey;
    outputs.ciphertext = encapsulation.ciphertext;
    outputs.sharedSecret = encapsulation.sharedSecret;
    outputs.dsaPublicKey = dsa.publicKey;
    outputs.signature = signature;
    outputs.digestHex = hexEncode(value.data(), value.size());
    return outputs;
}

}  // namespace

std::string selfTestDigestHex() { return knownAnswers().digestHex; }

bool runSelfTest() {
    try {
        Outputs outputs = knownAnswers();
        if (outputs.digestHex != kRecordedDigest) return false;

        if (crypto::mlKem768Decapsulate(outputs.kemSecretKey, outputs.ciphertext).bytes() !=
            outputs.sharedSecret.bytes()) {
            return false;
        }
        // ML-KEM does not report a bad ciphertext: it returns an unrelated secret. So the test for
        // a flipped bit is that the secret differs, not that the call fails.
        Bytes changed = outputs.ciphertext;
        changed[0] ^= 1;
        if (crypto::mlKem768Decapsulate(outputs.kemSecretKey, changed).bytes() == outputs.sharedSecret.bytes()) {
            return false;
        }

        if (!crypto::mlDsa65Verify(outputs.dsaPublicKey, selfTestMessage(), outputs.signature)) return false;
        Bytes altered = outputs.signature;
        // Byte 100 lies past the 48-byte challenge hash at the start of an ML-DSA-65 signature,
        // within its response vector.
        altered[100] ^= 1;
        return !crypto::mlDsa65Verify(outputs.dsaPublicKey, selfTestMessage(), altered);
    } catch (const CorvaneError&) {
        // An error thrown by the cryptographic code counts as a failed test.
        return false;
    }
}

}  // namespace corvane::secure_enclave::detail
