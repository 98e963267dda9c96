/*
 * Seals a JSON payload to a recipient's key document with useHybridEnvelope and opens it again
 * with the recipient kit. The document arrives as base64 text, and its exact bytes enter the key
 * derivation together with the additional data. The tests therefore change one of these at a time
 * and expect opening to fail. The last test feeds in damaged documents and checks which layer
 * reports each of them.
 */
#include <gtest/gtest.h>

#include "actuator/custody/hybrid_envelope.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "tests/support/hybrid_recipient_kit.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::HybridRecipientKit;
using testing::thrownError;

const Json kPayload{{"secret", "s3cr/et"}, {"n", 1}};
const Json kAad{{"vault_id", "vault_1"}, {"path", "/v1/items"}};

TEST(HybridEnvelope, TheRecipientOpensWhatWasSealedToIt) {
    HybridRecipientKit recipient;
    Json envelope = useHybridEnvelope(kPayload, recipient.publicKeyText(), "key_7", kAad);
    EXPECT_EQ(envelope.size(), 8u);
    EXPECT_EQ(envelope["version"], 1);
    EXPECT_EQ(envelope["algorithm"], "x25519_ml_kem_768_hkdf_chacha20poly1305");
    EXPECT_EQ(envelope["key_id"], "key_7");
    EXPECT_EQ(envelope["aad"], kAad);
    // 32 bytes is an X25519 public key, 1088 an ML-KEM-768 ciphertext and 12 a ChaCha20-Poly1305
    // nonce.
    EXPECT_EQ(useDecode(envelope["ephemeral_public_key"].get<std::string>())->size(), 32u);
    EXPECT_EQ(useDecode(envelope["ml_kem_768_ciphertext"].get<std::string>())->size(), 1088u);
    EXPECT_EQ(useDecode(envelope["nonce"].get<std::string>())->size(), 12u);
    // The cipher adds only its 16-byte tag: this payload is 26 bytes of canonical JSON and gives
    // 42.
    EXPECT_EQ(useDecode(envelope["ciphertext"].get<std::string>())->size(), canonicalJSONData(kPayload).size() + 16);
    EXPECT_EQ(recipient.open(envelope), kPayload);

    // The same document in padded standard base64 is the same recipient.
    Json again = useHybridEnvelope(kPayload, standardBase64Encode(bytesOf(recipient.documentText)), 3, kAad);
    EXPECT_EQ(recipient.open(again), kPayload);
    // Payload and recipient are unchanged, so any of these repeating would mean that key material
    // or a nonce was reused.
    for (const char* fresh : {"ephemeral_public_key", "ml_kem_768_ciphertext", "nonce", "ciphertext"}) {
        EXPECT_NE(again[fresh], envelope[fresh]) << fresh;
    }
}

TEST(HybridEnvelope, TheKeyAndTheAadAreBoundIntoTheDerivedKey) {
    HybridRecipientKit recipient;
    Json envelope = useHybridEnvelope(kPayload, recipient.publicKeyText(), "k", kAad);
    Json modified = envelope;
    // Only the readable additional data changes; the ciphertext and both key shares stay as
    // sealed.
    modified["aad"]["vault_id"] = "vault_2";
    EXPECT_EQ(thrownError([&] { recipient.open(modified); }), "CorvaneCrypto#6");

    // A sender that saw the document respaced derives another key, although the keys are the same.
    HybridRecipientKit respaced = recipient;
    // One leading space leaves the JSON value and its keys the same but changes the document's
    // bytes.
    respaced.documentText = " " + recipient.documentText;
    Json sealedToRespaced = useHybridEnvelope(kPayload, respaced.publicKeyText(), "k", kAad);
    EXPECT_EQ(respaced.open(sealedToRespaced), kPayload);
    EXPECT_EQ(thrownError([&] { recipient.open(sealedToRespaced); }), "CorvaneCrypto#6");
}

TEST(HybridEnvelope, AnUnusableKeyDocumentIsRefused) {
    HybridRecipientKit recipient;
    Json document = readJSON(recipient.documentText).value();
    auto textOfDocument = [](const Json& value) { return urlsafeBase64Encode(canonicalJSONData(value)); };
    // Applies one change to a fresh copy, so that the cases do not build on each other.
    auto changed = [&](const std::function<void(Json&)>& change) {
        Json value = document;
        change(value);
        return textOfDocument(value);
    };
    // Text that does not decode, a non-object, and missing or wrong fields give
    // CorvaneExactUse#31; bytes the JSON reader rejects give CorvaneJSON#2. Keys that decode but
    // are one byte short, 31 for 32 and 1183 for 1184, get as far as the crypto layer and give
    // CorvaneCrypto#1. A single "a" is too short to encode a byte, so it fails earlier. An unknown
    // field is accepted, shown by the empty expected error.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"%%", "CorvaneExactUse#31"},
        {" " + recipient.publicKeyText(), "CorvaneExactUse#31"},
        {urlsafeBase64Encode(bytesOf("[1]")), "CorvaneExactUse#31"},
        {urlsafeBase64Encode(bytesOf("not json")), "CorvaneJSON#2"},
        {urlsafeBase64Encode(bytesOf("7")), "CorvaneJSON#2"},
        {changed([](Json& d) { d.erase("version"); }), "CorvaneExactUse#31"},
        {changed([](Json& d) { d["version"] = 2; }), "CorvaneExactUse#31"},
        {changed([](Json& d) { d["algorithm"] = "x25519_hkdf_chacha20poly1305"; }), "CorvaneExactUse#31"},
        {changed([](Json& d) { d.erase("x25519_public_key"); }), "CorvaneExactUse#31"},
        {changed([](Json& d) { d["ml_kem_768_public_key"] = "a"; }), "CorvaneExactUse#31"},
        {changed([](Json& d) { d["x25519_public_key"] = urlsafeBase64Encode(Bytes(31, 9)); }), "CorvaneCrypto#1"},
        {changed([](Json& d) { d["ml_kem_768_public_key"] = urlsafeBase64Encode(Bytes(1183, 9)); }), "CorvaneCrypto#1"},
        {changed([](Json& d) { d["note"] = "ignored"; }), ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(thrownError([&] { useHybridEnvelope(kPayload, text, "k", kAad); }), expected) << text.substr(0, 40);
    }
}

}  // namespace
}  // namespace corvane
