/*
 * Builds open requests for one protected package and checks what useVerifyPackage makes of them:
 * the fields it returns and the vault pin it stores, or the error code it throws. The fixture
 * installs custody and seals a package; a request then runs from package to revision payload to
 * signed proof, and a case may edit it at any stage or after the last one. Later stages are built
 * from earlier ones, so the place of an edit decides which check it reaches. Custody and pins live
 * in the saved use state and last for the rest of a test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/custody/vault_key_certificates.hpp"
#include "actuator/exact_use/package_verification.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "tests/support/exact_use_custody_kit.hpp"
#include "tests/support/exact_use_proof_kit.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/protected_package_kit.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::RevisionWriter;
using testing::thrownError;

using Edit = std::function<void(Json&)>;
const Edit kNoEdit = [](Json&) {};

class PackageVerification : public ::testing::Test {
protected:
    void SetUp() override {
        custody.install();
        package = testing::sealProtectedPackage(spec, custody);
    }

    // The open request of the fixture's package (after `packageEdit`), its revision payload
    // written by `writer` and changed by `payloadEdit`, the proof signed over it, changed by
    // `proofEdit` and signed again.
    Json request(const Edit& packageEdit = kNoEdit, const Edit& payloadEdit = kNoEdit, const Edit& proofEdit = kNoEdit,
                 RevisionWriter writer = RevisionWriter::authorizerDevice) const {
        Json sealed = package;
        packageEdit(sealed);
        // The payload is derived from the edited package, not from the fixture's. Revision and
        // proof thus follow a package edit, and a refusal can come from a rule about the package
        // itself rather than from a mismatch between the two.
        Json payload = testing::revisionPayloadFor(sealed, custody, writer);
        payloadEdit(payload);
        Json proof = testing::signRevisionProof(payload, custody);
        Json edited = proof;
        proofEdit(edited);
        // An edited proof is signed again so that its signature holds and the edited field is left
        // as the reason for a refusal. With no edit the two values are equal and the first
        // signature stays.
        if (edited != proof) proof = testing::resignRevisionProof(edited, custody);
        return testing::exactUseOpenRequest(testing::packageUseSources(sealed, payload, proof, custody),
                                            "current_password", Json::object());
    }
    // Edits a finished request, after the proof has been signed; hashes and signatures are not
    // renewed unless the edit does so itself. The request is taken by value, so one built request
    // can serve several cases.
    static Json changed(Json request, const Edit& edit) {
        edit(request);
        return request;
    }
    // Returns the text of the thrown error, or an empty string when the package is accepted, which
    // is why accepted cases compare with "". The verified result itself is dropped.
    static std::string verify(const Json& request) {
        return thrownError([&] { useVerifyPackage(request); });
    }

    // Members are constructed in this order and destroyed in reverse, so the clock and the
    // temporary home are in place before the custody kit exists and outlast it.
    testing::InstalledManualClock clock;
    testing::TemporaryHome home;
    testing::ExactUseCustodyKit custody;
    testing::ProtectedPackageSpec spec;
    Json package;
};

TEST_F(PackageVerification, AcceptsAPackageOfTheVaultsSignedRevisionAndPinsItsVault) {
    // Both writer kinds run against the same custody, so the second pass meets the state the first
    // one saved. The vault is the same, hence the sequence is 1 both times and a single pin is
    // left after the loop.
    for (RevisionWriter writer : {RevisionWriter::authorizerDevice, RevisionWriter::requesterMachine}) {
        Json open = request(kNoEdit, kNoEdit, kNoEdit, writer);
        UseVerifiedPackage verified = useVerifyPackage(open);
        EXPECT_EQ(verified.request, open);
        EXPECT_EQ(verified.package, package);
        EXPECT_EQ(verified.packageAAD, package["aad"]);
        EXPECT_EQ(verified.wrappedVaultKey, custody.currentWrap);
        EXPECT_EQ(verified.vaultKeyEpoch, custody.epoch);
        EXPECT_EQ(verified.state["vault_pins"][custody.certificates.vaultID]["certificate_sequence"], 1);
    }
    EXPECT_EQ(vaultPinsOf(loadUseState().value()).size(), 1U);
    EXPECT_EQ(testing::openProtectedPackageValue(package, custody.vaultKey), spec.value);

    // The digest text is trimmed; a chain that is not a list of objects counts as none.
    Json open = request();
    EXPECT_EQ(verify(changed(open, [](Json& r) { r["package_sha256"] = " " + r["package_sha256"].get<std::string>() + "\n"; })), "");
    EXPECT_EQ(verify(changed(open, [](Json& r) { r["vault_key_certificate_chain"] = "chain"; })), "");
    EXPECT_EQ(verify(changed(open, [](Json& r) { r["vault_key_certificate_chain"] = nullptr; })), "");
}

TEST_F(PackageVerification, RefusesAPackageOutsideActiveCustodyOrItsShape) {
    Json open = request();
    std::string hash = open["package_sha256"];
    // Changes the last digit to one that is sure to differ: an ending of '0' becomes '1', and an
    // ending of '1' or 'a' becomes '0'. Length and alphabet stay valid, so the comparison with the
    // package has to refuse it.
    hash.back() = hash.back() == '0' ? '1' : '0';
    const std::vector<std::pair<const char*, Json>> shapes{
        {"package not an object", changed(open, [](Json& r) { r["package"] = "package"; })},
        {"package digest one character off", changed(open, [&](Json& r) { r["package_sha256"] = hash; })},
        {"aad not an object", request([](Json& p) { p["aad"] = "aad"; })},
        {"wrapped item key not an object", request([](Json& p) { p["wrapped_item_key"] = nullptr; })},
        {"no certificate", changed(open, [](Json& r) { r["vault_key_certificate"] = nullptr; })},
        {"no wrapped vault key", changed(open, [](Json& r) { r["wrapped_vault_key"] = Json::array(); })},
    };
    for (const auto& [name, shape] : shapes) EXPECT_EQ(verify(shape), "CorvaneExactUse#12") << name;
    EXPECT_EQ(verify(changed(open, [](Json& r) { r["note"] = 1; })), "CorvaneExactUse#37") << "a twelfth key";

    // The request was built while custody was active and is reused unchanged, so the saved state
    // alone causes the refusals that follow.
    Json state = custody.state();
    state["state"] = "vacant";
    saveUseState(state);
    EXPECT_EQ(verify(open), "CorvaneExactUse#12") << "custody not active";
    ASSERT_TRUE(useVacateCustody(loadUseState()));
    EXPECT_EQ(verify(open), "CorvaneExactUse#12") << "custody vacated";
}

TEST_F(PackageVerification, RefusesEveryRevisionThatDoesNotNameThisPackage) {
    const std::string field = spec.fieldName;
    // The explicit Json& return type matters: with a deduced one the lambda would return a copy,
    // and edits through entry(p) would not reach the payload.
    auto entry = [field](Json& payload) -> Json& { return payload["protected_packages"][field]; };
    // Payload edits come before signing and proof edits are signed again, so in those rows the
    // signature holds and the altered field is what must be noticed. Rows that use changed() alter
    // the finished request instead. The whole table is built before the first verification.
    const std::vector<std::pair<const char*, Json>> refused{
        {"writer not an object", request(kNoEdit, [](Json& p) { p["writer"] = "core"; })},
        {"no protected packages", request(kNoEdit, [](Json& p) { p.erase("protected_packages"); })},
        {"entry under another field", request(kNoEdit, [&](Json& p) {
             // The right-hand side copies the entry before the assignment replaces the map, so the
             // entry stays complete and is merely filed under a key other than the package's
             // field.
             p["protected_packages"] = Json{{"username", entry(p)}};
         })},
        {"writer with a sixth key", request(kNoEdit, [](Json& p) { p["writer"]["note"] = 1; })},
        {"proof with an eighteenth key", request(kNoEdit, kNoEdit, [](Json& q) { q["note"] = 1; })},
        {"proof without source_id", request(kNoEdit, kNoEdit, [](Json& q) { q.erase("source_id"); })},
        {"payload of another type", request(kNoEdit, [](Json& p) { p["type"] = "corvane.protected_item_revision_payload.v2"; })},
        {"payload version 2", request(kNoEdit, [](Json& p) { p["version"] = 2; })},
        {"proof of another type", request(kNoEdit, kNoEdit, [](Json& q) { q["type"] = "corvane.protected_item_revision.v1"; })},
        {"proof version as text", request(kNoEdit, kNoEdit, [](Json& q) { q["version"] = "1"; })},
        {"payload changed after signing", changed(request(), [](Json& r) { r["revision_payload"]["operation"] = "delete"; })},
        {"proof of another item", request(kNoEdit, [](Json& p) { p["item_id"] = "item_other"; })},
        {"revision without item revision", request(kNoEdit, kNoEdit, [](Json& q) { q["item_revision"] = nullptr; })},
        {"item revision without revision", request(kNoEdit, [](Json& p) { p.erase("revision"); }, [](Json& q) { q["item_revision"] = 3; })},
        {"another operation", request(kNoEdit, kNoEdit, [](Json& q) { q["operation"] = "create"; })},
        {"another writer id", request(kNoEdit, kNoEdit, [](Json& q) { q["writer_id"] = "device_other"; })},
        {"another issue time", request(kNoEdit, kNoEdit, [](Json& q) { q["issued_at_epoch_ms"] = 1; })},
        {"another nonce", request(kNoEdit, kNoEdit, [](Json& q) { q["nonce"] = "nonce_other"; })},
        {"previous proof hash as text and number", request(kNoEdit, [](Json& p) { p["previous_revision_proof_hash"] = "1"; },
                                                           [](Json& q) { q["previous_revision_proof_hash"] = 1; })},
        {"another source", request(kNoEdit, kNoEdit, [](Json& q) { q["source_id"] = "source_other"; })},
        {"payload of another item than the package", request(kNoEdit, [](Json& p) { p["item_id"] = "item_other"; },
                                                             [](Json& q) { q["item_id"] = "item_kit"; })},
        {"entry of another package digest", request(kNoEdit, [&](Json& p) { entry(p)["package_hash"] = std::string(64, '0'); })},
        {"entry of another package id", request(kNoEdit, [&](Json& p) { entry(p)["package_id"] = "pkg_other"; })},
        {"entry without its wrap", request(kNoEdit, [&](Json& p) { entry(p).erase("wrapped_item_key"); })},
        {"payload without epoch", request(kNoEdit, [](Json& p) { p.erase("vault_key_epoch"); })},
        {"payload epoch 0", request(kNoEdit, [](Json& p) { p["vault_key_epoch"] = 0; })},
        {"payload epoch negative", request(kNoEdit, [](Json& p) { p["vault_key_epoch"] = -1; })},
        {"payload of another epoch", request(kNoEdit, [](Json& p) { p["vault_key_epoch"] = 2; })},
        {"package wrap without epoch", request([](Json& k) { k["wrapped_item_key"].erase("vault_key_epoch"); })},
        {"entry wrap of another epoch", request(kNoEdit, [&](Json& p) { entry(p)["wrapped_item_key"]["vault_key_epoch"] = 2; })},
        {"entry wrap of another algorithm", request(kNoEdit, [&](Json& p) { entry(p)["wrapped_item_key"]["algorithm"] = "aes"; })},
        {"entry wrap of another digest", request(kNoEdit, [&](Json& p) { entry(p)["wrapped_item_key"]["wrap_sha256"] = std::string(64, '0'); })},
        {"proof hash empty", changed(request(), [](Json& r) { r["revision_proof_hash"] = ""; })},
        {"proof hash of other bytes", changed(request(), [](Json& r) { r["revision_proof_hash"] = std::string(64, '0'); })},
        {"signature in the URL alphabet", changed(request(), [](Json& r) {
             std::string signature = r["revision_proof"]["signature"];
             // Rewrites the signature in the URL alphabet, after which the padding is dropped:
             // "ab+/cd==" turns into "ab-_cd".
             for (char& c : signature) c = c == '+' ? '-' : c == '/' ? '_' : c;
             signature.erase(signature.find_last_not_of('=') + 1);
             // The added '_' guarantees a character outside the standard alphabet even if the
             // signature happened to hold neither '+' nor '/'.
             r["revision_proof"]["signature"] = signature + "_";
             // The hash is taken again over the edited proof; otherwise the stale hash could cause
             // the refusal and the signature would go untested.
             r["revision_proof_hash"] = useSHA256(r["revision_proof"]);
         })},
        {"device signature not DER", changed(request(), [](Json& r) {
             // A DER signature opens with the sequence tag 0x30; here the first of the 64 bytes is
             // 7. The Base64 text itself is valid, so the refusal has to come from the decoded
             // bytes.
             r["revision_proof"]["signature"] = standardBase64Encode(Bytes(64, 7));
             r["revision_proof_hash"] = useSHA256(r["revision_proof"]);
         })},
        {"device signature over other bytes", changed(request(), [&](Json& r) {
             r["revision_proof"]["signature"] = standardBase64Encode(custody.certificates.signerKey.signDer(bytesOf("other")));
             r["revision_proof_hash"] = useSHA256(r["revision_proof"]);
         })},
        {"machine writer with an upper-case key id", request(kNoEdit, [&](Json& p) {
             std::string keyID = p["writer"]["key_id"];
             for (char& c : keyID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             p["writer"]["key_id"] = keyID;
         }, kNoEdit, RevisionWriter::requesterMachine)},
        {"machine writer trusted as a device", request(kNoEdit, kNoEdit, [](Json& q) { q["trust_source"] = "authorizer_device"; },
                                                       RevisionWriter::requesterMachine)},
        {"device writer of another device", request(kNoEdit, [](Json& p) { p["writer"]["writer_id"] = "device_other"; })},
        {"device writer with the machine's algorithm", request(kNoEdit, [](Json& p) { p["writer"]["key_algorithm"] = "ml_dsa_65_secure_enclave"; })},
        {"unknown writer kind", request(kNoEdit, [](Json& p) { p["writer"]["writer_kind"] = "core_service"; })},
    };
    for (const auto& [name, open] : refused) EXPECT_EQ(verify(open), "CorvaneExactUse#39") << name;

    // Absent and null are the same for the two optional links; a revision and a proof that both
    // lack the item revision agree.
    EXPECT_EQ(verify(request(kNoEdit, [](Json& p) { p.erase("previous_revision_proof_hash"); })), "");
    EXPECT_EQ(verify(request(kNoEdit, [](Json& p) { p.erase("revision"); })), "");
}

TEST_F(PackageVerification, RefusesAPackageOfAnotherVaultEpochOrFormat) {
    // These requests answer with #13, not with the #39 of a revision mismatch: payload and proof
    // fit together, while the vault, an algorithm, the AAD version or the wrapped vault key does
    // not.
    const std::vector<std::pair<const char*, Json>> refused{
        {"revision of another vault", request(kNoEdit, [](Json& p) { p["vault_id"] = "vault_other"; })},
        {"package of another vault", request([](Json& k) { k["vault_id"] = "vault_other"; })},
        {"item key wrapped in another vault", request([](Json& k) { k["wrapped_item_key"]["vault_id"] = "vault_other"; })},
        {"item key of another algorithm", request([](Json& k) { k["wrapped_item_key"]["algorithm"] = "aes256gcm"; },
                                                  [&](Json& p) {
                                                      // The entry names this algorithm while the package's
                                                      // own wrap names aes256gcm, so the refusal has to
                                                      // come from the package's wrap. An entry with a
                                                      // foreign algorithm would be refused with #39, as in
                                                      // the table of revision mismatches.
                                                      p["protected_packages"][spec.fieldName]["wrapped_item_key"]["algorithm"] =
                                                          "chacha20poly1305_vault_key_wrap_v1";
                                                  })},
        {"package AAD version 1", request([](Json& k) { k["aad"]["version"] = 1; })},
        {"package AAD without version", request([](Json& k) { k["aad"].erase("version"); })},
        {"package of another algorithm", request([](Json& k) { k["algorithm"] = "aes256gcm_v1"; })},
        {"wrapped vault key not listed", changed(request(), [](Json& r) { r["wrapped_vault_key"]["note"] = 1; })},
    };
    for (const auto& [name, open] : refused) EXPECT_EQ(verify(open), "CorvaneExactUse#13") << name;

    Json state = custody.state();
    state["key_representation"] = "%%%";
    saveUseState(state);
    EXPECT_EQ(verify(request()), "CorvaneExactUse#13") << "key representation that does not decode";
}

TEST_F(PackageVerification, PassesOnTheVaultKeyAndPlatformErrors) {
    Json open = request();
    Json foreign = open;
    testing::VaultKeyCertificateKit otherSigner;
    // The second kit takes over the vault id, so the certificate names the expected vault and
    // differs by its signer.
    otherSigner.vaultID = custody.certificates.vaultID;
    foreign["vault_key_certificate"] = otherSigner.certificate(1, 1, 1, "");
    EXPECT_EQ(verify(foreign), "CorvaneExactUse#34") << "certificate of another signer";

    Json state = custody.state();
    // 65 bytes starting with 4 have the length and prefix of an uncompressed P-256 point (1 + 32 +
    // 32), so the refusal must come from the coordinates, which do not lie on the curve.
    state["signer_public_key"] = standardBase64Encode(Bytes(65, 4));
    saveUseState(state);
    EXPECT_EQ(verify(open), "CorvaneCrypto#1") << "signer key that is not a P-256 point";

    state = custody.state();
    // The request below uses the machine writer so that this key is needed at all. The crypto
    // error comes through under its own name instead of being turned into a CorvaneExactUse code.
    state["machine_identity_public_key"] = standardBase64Encode(Bytes(12, 4));
    saveUseState(state);
    EXPECT_EQ(verify(request(kNoEdit, kNoEdit, kNoEdit, RevisionWriter::requesterMachine)), "CorvaneCrypto#1")
        << "machine key of the wrong length";
}

// The certificate was valid, so the pin it advanced stays advanced even though the package fails.
TEST_F(PackageVerification, APinAdvancedBeforeALaterRefusalStaysAdvanced) {
    ASSERT_EQ(verify(request()), "");
    Json next = custody.certificates.next(custody.currentCertificate, custody.epoch, 1,
                                          Json::array({custody.holderEntry(custody.currentWrap)}));
    // The package's algorithm is wrong from the start, and payload and proof are built over it.
    // The certificate and its chain, which leads from the pinned certificate to the next one, are
    // put in afterwards.
    Json open = changed(request([](Json& k) { k["algorithm"] = "other"; }), [&](Json& r) {
        r["vault_key_certificate"] = next;
        r["vault_key_certificate_chain"] = Json::array({custody.currentCertificate, next});
    });
    EXPECT_EQ(verify(open), "CorvaneExactUse#13");
    // The state is loaded again because the call threw and returned nothing; sequence 2 shows that
    // the pin was saved before the package was refused.
    EXPECT_EQ(vaultPinsOf(loadUseState().value())[custody.certificates.vaultID]["certificate_sequence"], 2);
}

}  // namespace
}  // namespace corvane
