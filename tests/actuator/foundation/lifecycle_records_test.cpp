/*
 * Covers how the stored custody record is interpreted and what it permits. A record goes in
 * through storeRequesterLifecycleRecordAtomically, requesterCustodyRecordState reads it back as
 * absent, present or inaccessible, and requesterCustodyRepresentation releases the machine key
 * only when the record allows it. Order matters throughout: a signed record needs its machine key
 * in the keychain first, while a vacant one is refused as long as that key is there. The first
 * tests need no storage and check the vacant record's content and the state type alone.
 */
#include <gtest/gtest.h>

#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownCorvaneError;

// The shape of a valid pin. The vault id inside it repeats the key it is filed under in
// vault_pins.
Json pin(const std::string& vault, int sequence) {
    return Json{{"vault_id", vault}, {"certificate_sequence", sequence}};
}

TEST(VacantLifecycleRecord, KeepsOnlyTheVaultPinsOfTheRecordBeingVacated) {
    Json active{{"version", 1},
                {"state", "active"},
                {"approved_profiles", Json::array({Json{{"profile", "p"}}})},
                {"tenant_id", "t"},
                {"vault_pins", Json{{"vault-a", pin("vault-a", 1)}, {"vault-b", pin("vault-b", 4)}}}};
    // The tenant and the approved profiles are dropped, and the digest and time of the consumed
    // setup are written in. Only the pins come from the old record.
    Json vacant = vacantRequesterLifecyclePreservingManifestPin(active, std::string(64, 'a'), 1700000000000);
    EXPECT_EQ(vacant, (Json{{"version", 1},
                            {"state", "vacant"},
                            {"consumed_setup_artifact_sha256", std::string(64, 'a')},
                            {"consumed_until_epoch_ms", 1700000000000},
                            {"approved_profiles", Json::array()},
                            {"consumed_action_authorizations", Json::array()},
                            {"vault_pins", active["vault_pins"]}}));

    // With no earlier record and no setup artifact, every field is still present, holding its
    // default.
    EXPECT_EQ(canonicalJSONText(vacantRequesterLifecyclePreservingManifestPin(std::nullopt)),
              R"({"approved_profiles":[],"consumed_action_authorizations":[],"consumed_setup_artifact_sha256":"",)"
              R"("consumed_until_epoch_ms":0,"state":"vacant","vault_pins":{},"version":1})");

    // One bad entry discards the whole map: a valid vault-a beside a vault-b that is just the
    // number 3 yields no pins, not one.
    for (const Json& pins : {Json::array({pin("vault-a", 1)}), Json{{"vault-a", pin("vault-a", 1)}, {"vault-b", 3}},
                             Json("text")}) {
        Json record{{"state", "active"}, {"vault_pins", pins}};
        EXPECT_EQ(vacantRequesterLifecyclePreservingManifestPin(record)["vault_pins"], Json::object()) << pins.dump();
    }
    EXPECT_EQ(requesterVaultKeyPins(std::nullopt), (Json{{"vault_pins", Json::object()}}));
    EXPECT_EQ(requesterVaultKeyPins(active), (Json{{"vault_pins", active["vault_pins"]}}));
}

TEST(RequesterCustodyRecordStateViews, ReadableOnlyWhenPresent) {
    auto present = RequesterCustodyRecordState::present(Json{{"state", "vacant"}});
    auto inaccessible = RequesterCustodyRecordState::inaccessible(-25308);
    auto absent = RequesterCustodyRecordState::absent();
    EXPECT_EQ(present.readableRecord(), (Json{{"state", "vacant"}}));
    EXPECT_FALSE(inaccessible.readableRecord());
    EXPECT_FALSE(absent.readableRecord());
    EXPECT_TRUE(present.isPresentOrInaccessible());
    // An unreadable record counts along with a present one, so a caller cannot mistake a failed
    // read for free custody.
    EXPECT_TRUE(inaccessible.isPresentOrInaccessible());
    EXPECT_FALSE(absent.isPresentOrInaccessible());
    EXPECT_EQ(inaccessible.inaccessibleStatus(), -25308);
}

class CustodyRecords : public ::testing::Test {
protected:
    void TearDown() override { keychain::clearKeychainStatusInjectionsForTesting(); }

    // Stores a new key and returns a record naming its public half, but leaves storing the record
    // to the test. The machine key is stored only once, so a second call needs the first key
    // deleted.
    Json pendingWithMachineKey() {
        auto key = secure_enclave::MlDsa65EnclaveKey::create();
        storeKeyRepresentation(key.dataRepresentation(), requesterMachineIdentityKeyReference);
        representation = key.dataRepresentation();
        return Json{{"version", 1}, {"state", "setup_pending"}, {"machine_identity_public_key", standardBase64Encode(key.publicKey())}};
    }

    testing::TemporaryHome home;
    // The key's stored form, kept so that a test can compare it or put the same key back after a
    // delete.
    Bytes representation;
};

TEST_F(CustodyRecords, TellsAbsentPresentAndInaccessibleApart) {
    EXPECT_TRUE(requesterCustodyRecordState(nullptr).isAbsent());

    // The vacant record comes first because storing it is refused once the machine key exists.
    Json vacant = vacantRequesterLifecyclePreservingManifestPin(std::nullopt);
    storeRequesterLifecycleRecordAtomically(vacant);
    EXPECT_EQ(requesterCustodyRecordState(nullptr).readableRecord(), vacant);

    Json pending = pendingWithMachineKey();
    storeRequesterLifecycleRecordAtomically(pending);
    EXPECT_EQ(requesterCustodyRecordState(nullptr).readableRecord(), pending);

    // An envelope that fails verification, and bytes that are not JSON: not a keychain failure.
    Json envelope = readJSON(textOf(loadKeyRepresentation(requesterLifecycleKeyReference, nullptr))).value();
    // Changing the generation after signing breaks both the signature and the match with the high
    // water.
    envelope["generation"] = 5;
    storeKeychainData(canonicalJSONData(envelope), requesterLifecycleKeyReference, nullptr);
    EXPECT_EQ(requesterCustodyRecordState(nullptr).inaccessibleStatus(), keychain::errSecAuthFailed);
    storeKeychainData(bytesOf("{not json"), requesterLifecycleKeyReference, nullptr);
    EXPECT_EQ(requesterCustodyRecordState(nullptr).inaccessibleStatus(), keychain::errSecAuthFailed);

    // A keychain failure keeps its status.
    keychain::injectKeychainStatusForTesting(keychain::KeychainOperation::copy, std::string(requesterLifecycleKeyReference),
                                             keychain::errSecInteractionNotAllowed);
    // The malformed bytes are still stored, but the read itself fails first, so its own status is
    // reported in place of errSecAuthFailed.
    EXPECT_EQ(requesterCustodyRecordState(nullptr).inaccessibleStatus(), keychain::errSecInteractionNotAllowed);
}

TEST_F(CustodyRecords, TheMachineKeyLeavesOnlyForSetUpCustody) {
    auto role = RequesterSecureEnclaveRole::machineIdentity;
    // With no record at all the answer is -25300, the keychain's not-found status.
    EXPECT_TRUE(thrownCorvaneError([&] { requesterCustodyRepresentation(role); }).is("NSOSStatusErrorDomain", -25300));

    Json pending = pendingWithMachineKey();
    storeRequesterLifecycleRecordAtomically(pending);
    EXPECT_EQ(requesterCustodyRepresentation(role), representation);

    // Pending with the key item missing.
    deleteKeyReference(requesterMachineIdentityKeyReference);
    // A missing key item gives the same status as a missing record.
    EXPECT_TRUE(thrownCorvaneError([&] { requesterCustodyRepresentation(role); }).is("NSOSStatusErrorDomain", -25300));

    // Vacant, even with a key item present.
    storeRequesterLifecycleRecordAtomically(vacantRequesterLifecyclePreservingManifestPin(pending));
    // The key goes back only after the vacant record is stored, since the store would refuse it
    // beside a key.
    storeKeyRepresentation(representation, requesterMachineIdentityKeyReference);
    // A lifecycle error and not -25300: the key is there, and the vacant state is what withholds
    // it.
    EXPECT_TRUE(thrownCorvaneError([&] { requesterCustodyRepresentation(role); }).is("CorvaneRequesterLifecycle", 1));
}

}  // namespace
}  // namespace corvane
