#include <gtest/gtest.h>

#include <functional>

#include "actuator/custody/vault_key_wraps.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"
#include "tests/support/vault_key_certificate_kit.hpp"
#include "tests/support/vault_key_wrap_kit.hpp"

namespace corvane {
namespace {

using testing::thrownError;
using testing::VaultKeyCertificateKit;

const std::string kMachine = "seeded_machine_" + std::string(64, 'a');

Json holder(const Json& wrap, const std::string& fingerprint = "fp_machine", const std::string& keyID = "kid") {
    return Json{{"key_holder_id", kMachine},
                {"key_fingerprint", fingerprint},
                {"key_id", keyID},
                {"key_version", 1},
                {"key_algorithm", "apple_secure_enclave_mlkem_768_hkdf_chacha20poly1305"},
                {"wrapped_vault_key_sha256", useSHA256(wrap)}};
}

TEST(VaultKeyWrapAuthentication, AWrapIsVouchedForOnlyByTheDigestListedForThisMachine) {
    VaultKeyCertificateKit kit;
    Json state{{"key_fingerprint", "fp_machine"}};
    Json wrapAt3{{"vault_key_epoch", 3}, {"n", 3}};
    Json wrapAt2{{"vault_key_epoch", 2}, {"n", 2}};
    Json atEpoch2 = kit.certificate(1, 2, 1, "", Json::array({holder(wrapAt2)}));
    Json latest = kit.next(atEpoch2, 3, 2, Json::array({holder(wrapAt3)}));
    Json latestMinimum3 = kit.next(atEpoch2, 3, 3, Json::array({holder(wrapAt3)}));
    Json rekeyed = kit.certificate(1, 2, 1, "", Json::array({holder(wrapAt2, "fp_machine", "kid_old")}));
    Json latestAfterRekey = kit.next(rekeyed, 3, 2, Json::array({holder(wrapAt3)}));
    Json changed = wrapAt3;
    changed["n"] = 4;
    Json extended = wrapAt3;
    extended["unread"] = true;

    struct Case {
        const char* name;
        Json latest;
        std::vector<Json> chain;
        std::int64_t epoch;
        Json wrap;
        Json state;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"latest epoch", latest, {atEpoch2, latest}, 3, wrapAt3, state, ""},
        {"a value changed", latest, {atEpoch2, latest}, 3, changed, state, "CorvaneExactUse#13"},
        {"a key added", latest, {atEpoch2, latest}, 3, extended, state, "CorvaneExactUse#13"},
        {"older epoch still accepted", latest, {atEpoch2, latest}, 2, wrapAt2, state, ""},
        {"older epoch below the minimum", latestMinimum3, {atEpoch2, latestMinimum3}, 2, wrapAt2, state, "CorvaneExactUse#36"},
        {"older epoch without its certificate", latest, {latest}, 2, wrapAt2, state, "CorvaneExactUse#13"},
        {"older epoch for another key id", latestAfterRekey, {rekeyed, latestAfterRekey}, 2, wrapAt2, state, "CorvaneExactUse#13"},
        {"epoch above the latest", latest, {atEpoch2, latest}, 4, wrapAt3, state, "CorvaneExactUse#36"},
        {"no entry for this machine", kit.certificate(1, 3, 1, ""), {}, 3, wrapAt3, state, "CorvaneExactUse#36"},
        {"entry for another key", latest, {latest}, 3, wrapAt3, Json{{"key_fingerprint", "fp_other"}}, "CorvaneExactUse#36"},
    };
    for (const Case& c : cases) {
        Json vouched;
        EXPECT_EQ(thrownError([&] { vouched = useAuthenticateVaultKeyWrap(c.latest, c.chain, kMachine, c.epoch, c.wrap, c.state); }),
                  c.expected)
            << c.name;
        if (c.expected.empty()) {
            EXPECT_EQ(vouched["wrapped_vault_key_sha256"], useSHA256(c.wrap)) << c.name;
        }
    }
}

// A machine with a fresh enclave unwrap key in a private home, as an active exact-use state.
class VaultKeyWrapOpening : public ::testing::Test {
protected:
    void SetUp() override {
        auto key = secure_enclave::MlKem768EnclaveKey::create();
        std::string fingerprint = sha256Hex(key.publicKey());
        state = Json{{"seeded_machine_id", kMachine},
                     {"key_fingerprint", fingerprint},
                     {"key_id", fingerprint.substr(0, 16)},
                     {"public_key", standardBase64Encode(key.publicKey())},
                     {"key_representation", useEncode(key.dataRepresentation())}};
        request.machinePublicKey = state["public_key"];
        request.keyHolderID = kMachine;
        request.keyFingerprint = fingerprint;
        request.keyID = fingerprint.substr(0, 16);
        request.vaultID = "vault_open";
        request.epoch = 3;
    }
    std::string open(const Json& wrap, std::int64_t epoch = 3) {
        return thrownError([&] {
            SecretBytes vaultKey = useOpenWrappedVaultKey(wrap, state, "vault_open", epoch);
            if (vaultKey.bytes() != request.vaultKey.bytes()) throw CorvaneError("Test", 1, "another vault key");
        });
    }
    std::string openWith(const std::function<void(testing::VaultKeyWrapRequest&)>& change) {
        testing::VaultKeyWrapRequest changed = request;
        change(changed);
        return open(testing::makeVaultKeyWrap(changed));
    }

    testing::TemporaryHome home;
    Json state;
    testing::VaultKeyWrapRequest request;
};

TEST_F(VaultKeyWrapOpening, AKitWrapOpensToItsVaultKey) {
    EXPECT_EQ(open(testing::makeVaultKeyWrap(request)), "");
    // Without key_version the AAD carries 0.
    EXPECT_EQ(openWith([](auto& r) { r.keyVersion.reset(); }), "");
}

TEST_F(VaultKeyWrapOpening, EveryWrapEnvelopeAndPlaintextCheckRefuses) {
    auto aadWith = [&](const char* key, Json value) {
        Json aad = testing::vaultKeyWrapAad(request);
        aad[key] = std::move(value);
        return aad;
    };
    const std::vector<std::pair<const char*, std::function<void(testing::VaultKeyWrapRequest&)>>> sealed{
        {"eighth AAD key", [&](auto& r) { r.aad = aadWith("note", "x"); }},
        {"key_version as text", [&](auto& r) { r.aad = aadWith("key_version", "1"); }},
        {"AAD of another epoch", [&](auto& r) { r.aad = aadWith("vault_key_epoch", 2); }},
        {"plaintext an array", [](auto& r) { r.plaintext = Json::array({1}); }},
        {"31-byte vault key", [](auto& r) { r.vaultKey = SecretBytes(Bytes(31, 1)); }},
        {"33-byte vault key", [](auto& r) { r.vaultKey = SecretBytes(Bytes(33, 1)); }},
        {"vault key not base64", [](auto& r) { r.plaintext = Json{{"vault_key", "%%"}}; }},
    };
    for (const auto& [name, change] : sealed) EXPECT_EQ(openWith(change), "CorvaneExactUse#42") << name;

    Json wrap = testing::makeVaultKeyWrap(request);
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> edited{
        {"purpose", [](Json& w) { w["purpose"] = "corvane-vault-key-wrap-v2"; }},
        {"vault", [](Json& w) { w["vault_id"] = "vault_other"; }},
        {"epoch absent", [](Json& w) { w.erase("vault_key_epoch"); }},
        {"epoch differs", [](Json& w) { w["vault_key_epoch"] = 2; }},
        {"holder", [](Json& w) { w["key_holder_id"] = "seeded_machine_other"; }},
        {"fingerprint", [](Json& w) { w["key_fingerprint"] = std::string(64, '0'); }},
        {"algorithm", [](Json& w) { w["key_algorithm"] = "x25519_ml_kem_768_hkdf_chacha20poly1305"; }},
        {"envelope not an object", [](Json& w) { w["wrapped_vault_key_envelope"] = "x"; }},
        {"aad not an object", [](Json& w) { w["wrapped_vault_key_envelope"]["aad"] = Json::array(); }},
        {"ciphertext not base64", [](Json& w) { w["wrapped_vault_key_envelope"]["ml_kem_768_ciphertext"] = "%"; }},
    };
    for (const auto& [name, change] : edited) {
        Json changed = wrap;
        change(changed);
        EXPECT_EQ(open(changed), "CorvaneExactUse#42") << name;
    }
    Json noRepresentation = state;
    noRepresentation["key_representation"] = "%%";
    EXPECT_EQ(thrownError([&] { useOpenWrappedVaultKey(wrap, noRepresentation, "vault_open", 3); }), "CorvaneExactUse#42");
}

TEST_F(VaultKeyWrapOpening, TheBoxAndTheEnclaveReportTheirOwnErrors) {
    EXPECT_EQ(openWith([](auto& r) { r.nonceBytes = 11; }), "CorvaneCrypto#6");
    EXPECT_EQ(openWith([](auto& r) { r.rawPlaintext = bytesOf("not json"); }), "CorvaneJSON#2");
    Json tampered = testing::makeVaultKeyWrap(request);
    std::string ciphertext = tampered["wrapped_vault_key_envelope"]["ciphertext"];
    ciphertext[2] = ciphertext[2] == 'A' ? 'B' : 'A';
    tampered["wrapped_vault_key_envelope"]["ciphertext"] = ciphertext;
    EXPECT_EQ(open(tampered), "CorvaneCrypto#6");
    Json box = testing::makeVaultKeyWrap(request);
    box["wrapped_vault_key_envelope"]["nonce"] = "%%";
    EXPECT_EQ(open(box), "CorvaneExactUse#11");

    Json wrap = testing::makeVaultKeyWrap(request);
    Json otherKey = state;
    otherKey["public_key"] = "not base64!";
    EXPECT_EQ(thrownError([&] { useOpenWrappedVaultKey(wrap, otherKey, "vault_open", 3); }), "CorvaneExactUse#10");
    Json foreign = state;
    foreign["key_representation"] = useEncode(bytesOf("CVSE not a representation"));
    EXPECT_TRUE(thrownError([&] { useOpenWrappedVaultKey(wrap, foreign, "vault_open", 3); }).starts_with("CorvaneSecureEnclave#"));
}

}  // namespace
}  // namespace corvane
