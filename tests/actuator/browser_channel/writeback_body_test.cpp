/*
 * Checks how browserActuatorFinalizeWritebackBody joins a sealed package, a job payload and a
 * browser context into one writeback body carrying a signed revision proof. The fixture stores an
 * active lifecycle record in a temporary home and builds the package and the payload from the same
 * kit, so the inputs agree until a test alters them. One test reads the finished body and verifies
 * its signature with the key from the record, and another drops optional members. The rest break
 * an input or the record's state and expect a particular error text.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "actuator/browser_channel/writeback_body.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/runtime_custody.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"
#include "tests/support/vault_key_certificate_kit.hpp"
#include "tests/support/writeback_kit.hpp"

namespace corvane {
namespace {

using testing::thrownError;

// The table below also expects another text for two certificate cases, so a case tells which check
// refused and not merely that something threw.
constexpr const char* kBodyRefused = "CorvaneBrowserActuator#45";

// An enrolled Mac whose lifecycle record names the kit's signer device and vault, a sealed package
// of the kind the exact-use engine writes back, and a job payload planning that revision.
class WritebackBody : public ::testing::Test {
protected:
    // Runs after all members are constructed, so the temporary home and the clock are in place
    // before the record is stored.
    WritebackBody() {
        record = testing::storeActiveRecord(kit.recordSignerFields());
        package = testing::sampleWritebackPackage(kit);
        payload = testing::sampleWritebackPayload(kit);
    }

    // Reads the members at call time: a test that edits payload or the stored record sees the
    // effect in its next call.
    Json body() { return browserActuatorFinalizeWritebackBody(package, payload, context); }

    // Declared first, so it is constructed before the other members and destroyed after them.
    testing::TemporaryHome home;
    // The proof's issue time is compared for equality with this clock, which works only while the
    // clock does not advance between the signing and the check.
    testing::InstalledManualClock clock;
    testing::VaultKeyCertificateKit kit;
    Json record;
    Json package;
    Json payload;
    Json context{{"top_level_origin", "https://example.test"}, {"frame_id", 0}};
};

TEST_F(WritebackBody, TheBodyCarriesThePackageAndARevisionProofTheMachineKeySigned) {
    // Kept for the whole test because a second call would carry another nonce and signature.
    const Json built = body();
    // Comparing the full key set makes an added member fail as well as a missing one.
    EXPECT_EQ(keysOf(built), (std::set<std::string>{"request_id", "browser_action", "item_id", "kind", "title",
                                                     "safe_metadata", "field_name", "protected_packages",
                                                     "authority_fields", "browser_context", "item_revision",
                                                     "previous_revision_proof_hash", "revision_proof"}));
    EXPECT_EQ(built["request_id"], "req-1");
    EXPECT_EQ(built["browser_action"], "generate_password");
    EXPECT_EQ(built["item_id"], "item-1");
    EXPECT_EQ(built["field_name"], "password") << "the field name is trimmed";
    // The package is keyed by the trimmed field name and otherwise goes in unchanged.
    EXPECT_EQ(built["protected_packages"], (Json{{"password", package}}));
    EXPECT_EQ(built["authority_fields"], Json::object());
    EXPECT_EQ(built["browser_context"], context);
    EXPECT_EQ(built["item_revision"], 4);
    // Comes from the plan inside the payload; the next test erases it there and gets null here.
    EXPECT_EQ(built["previous_revision_proof_hash"], std::string(64, 'e'));

    const Json& proof = built["revision_proof"];
    // The count covers members that are not checked by name, so adding one to the proof or
    // dropping one fails here.
    EXPECT_EQ(proof.size(), 17u);
    // The key is taken from the stored record, so the signature below is tied to the machine
    // identity that the record names.
    const Bytes machineKey = standardBase64Decode(record["machine_identity_public_key"].get<std::string>()).value();
    const std::string fingerprint = sha256Hex(machineKey);
    EXPECT_EQ(proof["type"], "corvane.protected_item_revision_proof.v1");
    EXPECT_EQ(proof["trust_source"], "local_requester");
    EXPECT_EQ(proof["writer_kind"], "requester_machine");
    EXPECT_EQ(proof["writer_id"], record["seeded_machine_id"]);
    EXPECT_EQ(proof["writer_key_fingerprint"], fingerprint);
    // The key id is the first 16 of the fingerprint's 64 hex characters.
    EXPECT_EQ(proof["writer_key_id"], fingerprint.substr(0, 16));
    EXPECT_EQ(proof["writer_key_algorithm"], "ml_dsa_65_secure_enclave");
    EXPECT_EQ(proof["item_revision"], 4);
    EXPECT_EQ(proof["operation"], "update");
    EXPECT_EQ(proof["source_id"], "native_actuator:req-1");
    EXPECT_EQ(proof["issued_at_epoch_ms"], clock.nowMilliseconds());
    const std::string nonce = proof["nonce"];
    // 37 is the 5 characters of "pirp_" plus 32 more.
    EXPECT_EQ(nonce.size(), 37u);
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test.
    EXPECT_EQ(nonce.rfind("pirp_", 0), 0u);

    // The signature covers the canonical JSON of the proof without its signature member, so that
    // member has to go before verifying. Any member added to the proof after signing would make
    // the verification fail.
    Json unsignedProof = proof;
    unsignedProof.erase("signature");
    const std::optional<Bytes> signature = standardBase64Decode(proof["signature"].get<std::string>());
    // Stops the test here, because the next step dereferences the optional.
    ASSERT_TRUE(signature.has_value());
    EXPECT_TRUE(crypto::mlDsa65Verify(machineKey, canonicalJSONData(unsignedProof), *signature));

    EXPECT_NE(body()["revision_proof"]["nonce"], proof["nonce"]) << "each call signs a revision of its own";
}

TEST_F(WritebackBody, AbsentPayloadMembersBecomeNullOrEmptyAndChangeTheRevisionDigest) {
    // Taken before the payload is stripped, as the baseline for the last comparison.
    const std::string withAll = body()["revision_proof"]["payload_hash"];
    for (const char* key : {"kind", "title", "safe_metadata", "request_id"}) payload.erase(key);
    payload["writeback_plan"].erase("previous_revision_proof_hash");
    const Json built = body();
    EXPECT_TRUE(built["request_id"].is_null());
    EXPECT_TRUE(built["kind"].is_null());
    EXPECT_TRUE(built["title"].is_null());
    // Unlike kind and title, absent metadata becomes an empty object and not null.
    EXPECT_EQ(built["safe_metadata"], Json::object());
    EXPECT_TRUE(built["previous_revision_proof_hash"].is_null());
    EXPECT_TRUE(built["revision_proof"]["previous_revision_proof_hash"].is_null());
    // The absent request_id is null as a body member but adds nothing to this text, leaving the
    // bare prefix.
    EXPECT_EQ(built["revision_proof"]["source_id"], "native_actuator:");
    // Five members were removed at once, so this shows that the digest covers at least one of
    // them, not which.
    EXPECT_NE(built["revision_proof"]["payload_hash"], withAll);
}

// Each check of the package against the plan, the certificate and the record, in order.
TEST_F(WritebackBody, EveryCheckThatDoesNotHoldRefusesBeforeAnythingIsSigned) {
    // The certificate is issued while the kit names another vault, then the kit is set back to the
    // record's vault. The result has the right signer and the wrong vault; otherSigner below is
    // the reverse, so each certificate is wrong in one respect only.
    kit.vaultID = "vault_other";
    const Json otherVaultCertificate = kit.certificate(1, 1, 1, "");
    kit.vaultID = record["vault_id"];
    testing::VaultKeyCertificateKit otherSigner;
    otherSigner.vaultID = kit.vaultID;
    struct Case {
        const char* name;
        // The plan is passed as a separate copy, which the loop puts back into the payload after
        // the change.
        std::function<void(Json& package, Json& payload, Json& plan)> change;
        const char* error;
    };
    // Some cases change two values so that only the intended check can refuse. Revision 0 is set
    // in both package and plan, so the two still agree and the zero itself is refused. The
    // revision true is paired with a plan revision of 1, which it would equal if converted to a
    // number. Likewise 4.9 would be cut to the planned 4, so these cases demand real integers and
    // no silent conversion.
    const std::vector<Case> cases{
        {"plan not an object", [](Json&, Json& p, Json&) { p["writeback_plan"] = "plan"; }, kBodyRefused},
        {"no certificate", [](Json&, Json&, Json& plan) { plan.erase("vault_key_certificate"); }, kBodyRefused},
        {"blank field name", [](Json&, Json& p, Json&) { p["field_name"] = " \n"; }, kBodyRefused},
        {"blank item id", [](Json&, Json&, Json& plan) { plan["item_id"] = " "; }, kBodyRefused},
        {"revision 0", [](Json& k, Json&, Json& plan) { plan["item_revision"] = 0; k["item_revision"] = 0; }, kBodyRefused},
        {"no revision", [](Json&, Json&, Json& plan) { plan.erase("item_revision"); }, kBodyRefused},
        {"operation delete", [](Json&, Json&, Json& plan) { plan["operation"] = "delete"; }, kBodyRefused},
        {"certificate of another signer",
         [&](Json&, Json&, Json& plan) { plan["vault_key_certificate"] = otherSigner.certificate(1, 1, 1, ""); },
         "CorvaneRequesterLifecycle#1"},
        {"certificate of another vault",
         [&](Json&, Json&, Json& plan) { plan["vault_key_certificate"] = otherVaultCertificate; },
         "CorvaneRequesterLifecycle#1"},
        {"plan without epoch", [](Json&, Json&, Json& plan) { plan.erase("vault_key_epoch"); }, kBodyRefused},
        {"plan of another epoch", [](Json&, Json&, Json& plan) { plan["vault_key_epoch"] = 2; }, kBodyRefused},
        {"wrap not an object", [](Json& k, Json&, Json&) { k["wrapped_item_key"] = "wrap"; }, kBodyRefused},
        {"wrap of another vault", [](Json& k, Json&, Json&) { k["wrapped_item_key"]["vault_id"] = "vault_other"; },
         kBodyRefused},
        {"wrap without epoch", [](Json& k, Json&, Json&) { k["wrapped_item_key"].erase("vault_key_epoch"); }, kBodyRefused},
        {"wrap of another epoch", [](Json& k, Json&, Json&) { k["wrapped_item_key"]["vault_key_epoch"] = 2; }, kBodyRefused},
        {"wrap epoch with a fraction", [](Json& k, Json&, Json&) { k["wrapped_item_key"]["vault_key_epoch"] = 1.9; }, kBodyRefused},
        {"wrap epoch written as a real", [](Json& k, Json&, Json&) { k["wrapped_item_key"]["vault_key_epoch"] = 1.0; }, kBodyRefused},
        {"wrap epoch true", [](Json& k, Json&, Json&) { k["wrapped_item_key"]["vault_key_epoch"] = true; }, kBodyRefused},
        {"wrap naming the package algorithm",
         [](Json& k, Json&, Json&) { k["wrapped_item_key"]["algorithm"] = requesterBlindPackageAlgorithm; }, kBodyRefused},
        {"package of another vault", [](Json& k, Json&, Json&) { k["vault_id"] = "vault_other"; }, kBodyRefused},
        {"package of another algorithm",
         [](Json& k, Json&, Json&) { k["algorithm"] = requesterWrappedItemKeyAlgorithm; }, kBodyRefused},
        {"package of another item", [](Json& k, Json&, Json&) { k["item_id"] = "item-2"; }, kBodyRefused},
        {"package of another field", [](Json& k, Json&, Json&) { k["field_name"] = "username"; }, kBodyRefused},
        {"package without revision", [](Json& k, Json&, Json&) { k.erase("item_revision"); }, kBodyRefused},
        {"package one revision on", [](Json& k, Json&, Json&) { k["item_revision"] = 5; }, kBodyRefused},
        {"package revision with a fraction", [](Json& k, Json&, Json&) { k["item_revision"] = 4.9; }, kBodyRefused},
        {"package revision true", [](Json& k, Json&, Json& plan) { k["item_revision"] = true; plan["item_revision"] = 1; },
         kBodyRefused},
    };
    for (const Case& c : cases) {
        // Fresh copies for each case keep one change from leaking into the next.
        Json changedPackage = package;
        Json changedPayload = payload;
        Json plan = changedPayload["writeback_plan"];
        c.change(changedPackage, changedPayload, plan);
        // A case that replaced the whole plan with text must keep it: for "plan not an object" the
        // payload holds a string here, and writing the copy back would undo the change.
        if (changedPayload["writeback_plan"].is_object()) changedPayload["writeback_plan"] = plan;
        EXPECT_EQ(thrownError([&] { browserActuatorFinalizeWritebackBody(changedPackage, changedPayload, context); }),
                  c.error)
            << c.name;
    }
    // An empty text means nothing was thrown. This shows that the refusals came from the changes
    // and not from a kit left in a bad state by the vault switch above.
    EXPECT_EQ(thrownError([&] { body(); }), "") << "the unchanged inputs still give a body";
}

TEST_F(WritebackBody, NoActiveLifecycleRecordRefuses) {
    Json pending = record;
    // Only the state differs from the working record, and package and payload still agree, so the
    // refusal can come only from the state.
    pending["state"] = "setup_pending";
    storeRequesterLifecycleRecordAtomically(pending);
    EXPECT_EQ(thrownError([&] { body(); }), kBodyRefused);
}

}  // namespace
}  // namespace corvane
