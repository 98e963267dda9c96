/*
 * Exercises the requester setup lifecycle from an empty or vacant store, through a signed pending
 * record, to the active record that the gate accepts. The base fixture prepares a pending record
 * from a setup artifact and an unwrap key; the tests then alter the time, the stored JSON, the key
 * item or a keychain status and check what is refused and what is left behind. The derived fixture
 * prepares in its SetUp, so its tests begin at promotion. The record and the machine key are
 * separate keychain items, and the tests read them back to see whether the two still agree.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>

#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/custody/enrollment_bootstrap.hpp"
#include "actuator/custody/pending_lifecycle.hpp"
#include "actuator/custody/pending_lifecycle_preparation.hpp"
#include "actuator/custody/setup_promotion.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/crypto/ml_kem.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "tests/support/enrollment_bootstrap_kit.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/setup_authorization_kit.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownError;

// thrownError gives domain, number sign and code as one text, and an empty text when nothing was
// thrown. The case tables below rely on both forms.
const std::string kGeneric = "CorvaneRequesterLifecycle#1";
// Nothing looks this process up: the fixture's parse source merely records the pin, so the number
// needs only to be recognisable.
constexpr process::ProcessPin kSetupLifecycleClient{.pid = 4242};

// What exact-use preparation answers for a new unwrap key, without `activated`.
Json secretUnwrapDescription() {
    // Each call makes a new key pair, so two calls describe two different unwrap keys. Tests use a
    // second call to ask for a setup that is not a repeat of the first.
    Bytes publicKey = crypto::mlKem768GenerateKeyPair().publicKey;
    // The fingerprint covers the raw public key bytes, not their base64 text, and the key id is
    // its first 16 hex characters. Preparation refuses a description in which these do not agree.
    std::string fingerprint = sha256Hex(publicKey);
    return Json{{"authorized", true},
                {"public_key", standardBase64Encode(publicKey)},
                {"key_algorithm", corvaneRequesterUnwrapRecipientAlgorithm},
                {"key_id", fingerprint.substr(0, 16)},
                {"key_fingerprint", fingerprint},
                {"key_version", 1}};
}

// An absent item gives nullopt instead of a keychain error, so a test can assert that no key was
// left behind. The bytes are the stored representation, not the public key; callers that
// dereference at once assume a setup has already stored a key.
std::optional<Bytes> machineKeyItem() {
    if (!keyReferenceExists(requesterMachineIdentityKeyReference)) return std::nullopt;
    return loadKeyRepresentation(requesterMachineIdentityKeyReference, nullptr);
}

// One Mac in a private home, a setup artifact from the core's kit, and the running build's pins
// measured as `measured`.
class LifecycleSetup : public ::testing::Test {
protected:
    // Both settings are made through free functions and are not held by the fixture, so without
    // this reset a test that leaves one on would pass it to the next. TearDown also runs after a
    // failed ASSERT.
    void TearDown() override {
        keychain::clearKeychainStatusInjectionsForTesting();
        secure_enclave::setUnavailableForTesting(false);
    }

    // The closures capture the fixture, so the result must not outlive it. Time and `measured` are
    // read when preparation calls them, not when this struct is built, so a change made before
    // prepare() counts. The limits of 5000 ms and 600000 ms are the ones that the reverification
    // cases below probe at their edges.
    RequesterPendingSetupSources sources() {
        return {[this](const std::string& artifact, const process::ProcessPin& client) {
                    observedClient = client;
                    return corvaneParseRequesterEnrollmentBootstrap(artifact, clock.nowMilliseconds(), 5000, 600000);
                },
                [this] { return measured; }};
    }
    // kit.text() is taken here, at the call, so a test may edit the kit's invitation beforehand
    // and still present an artifact that matches it.
    Json prepare(const testing::EnrollmentBootstrapKit& kit, const Json& description) {
        return preparePendingRequesterLifecycle(kit.text(), kSetupLifecycleClient, description, sources());
    }
    Json prepare() { return prepare(bootstrap, unwrap); }
    // Gives an empty text if preparation succeeds, so comparing with an expected error also fails
    // when nothing was refused.
    std::string prepareError(const testing::EnrollmentBootstrapKit& kit, const Json& description) {
        return thrownError([&] { prepare(kit, description); });
    }
    Json stored() { return loadRequesterLifecycleRecord(nullptr); }

    // Members are built in this order: the manual clock is installed before the kit takes its
    // times from it, and the private home exists before any test stores a key.
    testing::InstalledManualClock clock;
    testing::TemporaryHome home;
    testing::EnrollmentBootstrapKit bootstrap;
    Json unwrap = secretUnwrapDescription();
    // Each digest repeats a letter of its own, so a record that mixed up two of them would not
    // match. The cdhash has 40 characters where the SHA-256 values have 64.
    RequesterMeasuredRuntime measured{.runtimeDigest = "digest-of-the-running-build",
                                      .runtimeManifestSHA256 = std::string(64, 'a'),
                                      .releaseSequence = 3,
                                      .receiptCarrierSHA256 = std::string(64, 'b'),
                                      .receiptCarrierCdhash = std::string(40, 'c'),
                                      .receiptResourceSHA256 = std::string(64, 'd'),
                                      .receiptBase64 = "cmVjZWlwdA=="};
    // Written by the parse source, so it stays at its default until an artifact has been parsed.
    process::ProcessPin observedClient;
};

TEST_F(LifecycleSetup, APreparedPendingRecordHasItsTwentyNineKeysAndReverifies) {
    Json record = prepare();
    // The client pin reaches the parse source unchanged, so the check on the artifact is made for
    // the process that asked.
    EXPECT_EQ(observedClient, kSetupLifecycleClient);
    ASSERT_EQ(record.size(), 29u);
    // The returned record, the stored one and the reverified one must be the same value: nothing
    // is added or dropped on the way into storage or back.
    EXPECT_EQ(record, stored());
    EXPECT_EQ(pendingRequesterLifecycle(), record);
    EXPECT_EQ(record["state"], "setup_pending");
    EXPECT_EQ(record["setup_artifact_sha256"], bootstrap.artifactDigest());
    EXPECT_EQ(record["requester_claim"].size(), 20u);
    // The digest is taken over canonical JSON, so it does not depend on the order in which the
    // claim's keys were set.
    EXPECT_EQ(record["requester_claim_sha256"], sha256Hex(canonicalJSONData(record["requester_claim"])));
    EXPECT_EQ(record["requester_runtime_receipt_carrier_cdhash"], std::string(40, 'c'));
    EXPECT_EQ(record["requester_runtime_release_sequence"], 3);
    // The invitation expires before the pending lifetime would end.
    EXPECT_EQ(record["expires_at_epoch_ms"], bootstrap.invitation["expires_at_epoch_ms"]);
    EXPECT_EQ(record["requester_claim"]["expires_at_epoch_ms"], record["expires_at_epoch_ms"]);
    // The key in custody is the one the record names.
    auto key = secure_enclave::MlDsa65EnclaveKey::restore(*machineKeyItem());
    EXPECT_EQ(record["machine_identity_public_key"], standardBase64Encode(key.publicKey()));
}

TEST_F(LifecycleSetup, ThePendingExpiryIsTheEarlierOfTheLifetimeAndTheInvitation) {
    // Issued within the clock skew, the invitation outlives the pending lifetime by 4 s.
    std::int64_t now = clock.nowMilliseconds();
    bootstrap.invitation["issued_at_epoch_ms"] = now + 4000;
    bootstrap.invitation["expires_at_epoch_ms"] = now + 604000;
    Json record = prepare();
    // The earlier of now + 600000 and now + 604000 is now + 600000. The invitation itself still
    // lasts exactly 600000 ms, because it also starts 4000 ms late, which is inside the 5000 ms
    // tolerance.
    EXPECT_EQ(record["expires_at_epoch_ms"], now + 600000);
}

TEST_F(LifecycleSetup, TheSameArtifactAndUnwrapKeyAreAnsweredAgainWithoutANewKey) {
    // An invitation issued within the clock skew outlives the pending record by 4 s.
    std::int64_t now = clock.nowMilliseconds();
    bootstrap.invitation["issued_at_epoch_ms"] = now + 4000;
    bootstrap.invitation["expires_at_epoch_ms"] = now + 604000;
    Json first = prepare();
    Bytes key = *machineKeyItem();
    clock->advanceMilliseconds(1000);
    // A repeat returns the first record with its original times. Had it been prepared anew, the
    // 1000 ms that passed would show in them.
    EXPECT_EQ(prepare(), first);
    // Also once the pending record has expired, while the invitation still admits the artifact.
    clock->advanceMilliseconds(600000);
    // The clock is now 601000 ms past the start: beyond the record's expiry at 600000, but short
    // of the invitation's at 604000. A repeat is therefore recognised before an expired record is
    // considered for rollback.
    EXPECT_EQ(prepare(), first);
    // Comparing the stored representation shows that the key item itself was left alone, not just
    // that the record still names some key.
    EXPECT_EQ(*machineKeyItem(), key);
    EXPECT_EQ(stored(), first);
}

TEST_F(LifecycleSetup, ALiveSetupBlocksOthersAndAnExpiredOneIsRolledBack) {
    Json first = prepare();
    Bytes firstKey = *machineKeyItem();
    testing::EnrollmentBootstrapKit other;
    // The first refusal changes the artifact and keeps the unwrap key, the second does the
    // reverse. A repeat is answered only when both match, and neither refusal may touch the live
    // record.
    EXPECT_EQ(prepareError(other, unwrap), kGeneric);
    EXPECT_EQ(prepareError(bootstrap, secretUnwrapDescription()), kGeneric);
    EXPECT_EQ(stored(), first);

    // Past the pending expiry (and the first invitation's), another artifact rolls it back.
    clock->advanceMilliseconds(first["expires_at_epoch_ms"].get<std::int64_t>() - clock.nowMilliseconds());
    // Built after the advance, so that its invitation runs from the new time. One built earlier
    // would carry times taken before the jump.
    testing::EnrollmentBootstrapKit later;
    Json second = prepare(later, unwrap);
    EXPECT_NE(second["machine_identity_public_key"], first["machine_identity_public_key"]);
    EXPECT_NE(*machineKeyItem(), firstKey);
    EXPECT_EQ(second["setup_artifact_sha256"], later.artifactDigest());
}

TEST_F(LifecycleSetup, AFailureAfterTheKeyExistsLeavesNoKeyAndBurnsTheArtifact) {
    // The signed pending record cannot be written; the vacant record still can.
    keychain::injectKeychainStatusForTesting(keychain::KeychainOperation::add,
                                             std::string(requesterLifecycleHighWaterKeyReference), keychain::errSecIO, 1);
    // The code is that of the injected errSecIO: a keychain failure while storing is passed on as
    // it is, unlike a refusal, which becomes the generic error. The injection's final argument
    // limits it to one add, which lets the vacant record through afterwards.
    EXPECT_EQ(prepareError(bootstrap, unwrap), "NSOSStatusErrorDomain#-36");
    EXPECT_FALSE(machineKeyItem().has_value());
    Json vacant = stored();
    EXPECT_EQ(vacant["state"], "vacant");
    EXPECT_EQ(vacant["consumed_setup_artifact_sha256"], bootstrap.artifactDigest());
    // The burnt digest is kept until the invitation's own expiry. After that moment the invitation
    // is refused for its time anyway, so remembering it longer would gain nothing.
    EXPECT_EQ(vacant["consumed_until_epoch_ms"], bootstrap.invitation["expires_at_epoch_ms"]);
    // The injected failure is used up by now, so this refusal comes from the consumed digest in
    // the vacant record and not from the keychain.
    EXPECT_EQ(prepareError(bootstrap, unwrap), kGeneric);
    // Nor is a copy spelled otherwise: the envelope's white space and escapes are not signed, so
    // they do not make another artifact.
    for (const std::string& spelling : {bootstrap.envelope().dump(2), sortedKeysJSONText(bootstrap.envelope())}) {
        std::string respelled = standardBase64Encode(bytesOf(spelling));
        // Guards the test itself: if a spelling came out the same as the original text, the
        // refusal below would prove nothing about respelled copies.
        ASSERT_NE(respelled, bootstrap.text());
        EXPECT_EQ(thrownError([&] { preparePendingRequesterLifecycle(respelled, kSetupLifecycleClient, unwrap, sources()); }),
                  kGeneric);
    }
    // Another artifact is not hindered by the burnt one.
    testing::EnrollmentBootstrapKit other;
    EXPECT_EQ(prepare(other, unwrap)["state"], "setup_pending");
}

// A setup cut off between storing its key and committing its record leaves a key that no record
// names, beside a vacant record or none: the next setup replaces it with its own, and its record
// names the key then stored. A key that a record names is another setup's, and stays.
TEST_F(LifecycleSetup, AKeyNoRecordNamesGivesWayToTheNextSetup) {
    // The order matters. The rollback that ends each pass leaves a vacant record, so "beside no
    // record" holds only for the first pass, in the fresh home. The second pass then stores its
    // own vacant record, without a consumed digest, over the one left by the rollback.
    for (const bool vacantBefore : {false, true}) {
        SCOPED_TRACE(vacantBefore ? "beside a vacant record" : "beside no record");
        deleteKeyReference(requesterMachineIdentityKeyReference);
        if (vacantBefore) storeRequesterLifecycleRecordAtomically(vacantRequesterLifecyclePreservingManifestPin(std::nullopt));
        // Storing a key directly, with no record that names it, puts the keychain in the state
        // that an interrupted setup leaves.
        auto cutOff = secure_enclave::MlDsa65EnclaveKey::create();
        storeKeyRepresentation(cutOff.dataRepresentation(), requesterMachineIdentityKeyReference);

        testing::EnrollmentBootstrapKit kit;
        EXPECT_EQ(prepare(kit, unwrap)["state"], "setup_pending");
        const std::optional<Bytes> key = machineKeyItem();
        ASSERT_TRUE(key.has_value());
        EXPECT_NE(*key, cutOff.dataRepresentation());
        // Checks the link itself: the public key restored from the item must be the one in the
        // record. A leftover key that was kept beside a new record would fail here.
        EXPECT_EQ(textField(stored(), "machine_identity_public_key"),
                  standardBase64Encode(secure_enclave::MlDsa65EnclaveKey::restore(*key).publicKey()));

        // The pending setup's key is named: a new setup is refused (that one is live), the key kept.
        testing::EnrollmentBootstrapKit other;
        // Both the artifact and the unwrap key differ from the live setup's, so this cannot be
        // taken for a repeat.
        EXPECT_EQ(prepareError(other, secretUnwrapDescription()), kGeneric);
        EXPECT_EQ(machineKeyItem(), key);
        EXPECT_EQ(textField(stored(), "setup_artifact_sha256"), kit.artifactDigest());
        rollbackPendingRequesterLifecycle();
    }
}

TEST_F(LifecycleSetup, ARefusedUnwrapDescriptionCreatesNoKeyAndWritesNothing) {
    // Each case makes one change to a valid description, so the refusal can come only from that
    // change. `authorized` must be the JSON boolean true, and a number 1 does not count. A key id
    // of 15 characters fails although it is a correct prefix of the fingerprint.
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases{
        {"still carries activated", [](Json& u) { u["activated"] = false; }},
        {"not authorized", [](Json& u) { u["authorized"] = false; }},
        {"authorized as 1", [](Json& u) { u["authorized"] = 1; }},
        {"other algorithm", [](Json& u) { u["key_algorithm"] = "x25519"; }},
        {"key id of 15", [](Json& u) { u["key_id"] = u["key_fingerprint"].get<std::string>().substr(0, 15); }},
        {"fingerprint of another key", [](Json& u) { u["key_fingerprint"] = std::string(64, '0'); }},
        {"version 2", [](Json& u) { u["key_version"] = 2; }},
        {"not an object", [](Json& u) { u = Json::array(); }},
    };
    for (const auto& [name, change] : cases) {
        // A copy, so that the fixture's valid description stays intact for the next case.
        Json description = unwrap;
        change(description);
        EXPECT_EQ(prepareError(bootstrap, description), kGeneric) << name;
        EXPECT_FALSE(machineKeyItem().has_value()) << name;
        // No record at all also means that the artifact was not burnt: the description is refused
        // before anything is consumed, which is why every case can present the same artifact.
        EXPECT_FALSE(loadRequesterLifecycleRecordIfPresent().has_value()) << name;
    }
}

TEST_F(LifecycleSetup, UnreadableCustodyIsRefusedWithItsLoggedReason) {
    // Puts a record in place first, so that the failing read below means present but unreadable
    // and not absent.
    prepare();
    keychain::injectKeychainStatusForTesting(keychain::KeychainOperation::copy,
                                             std::string(requesterLifecycleKeyReference), keychain::errSecIO);
    // Starts only after the successful prepare(), and the comparison is with the full list of
    // lines: the refusal must log exactly one. The caller sees just the generic error, so this
    // line is where the reason can be found.
    testing::LogCapture capture;
    EXPECT_EQ(prepareError(bootstrap, unwrap), kGeneric);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                   "stage=machine_setup_not_authorized check=requester_custody_present_but_unreadable"});
}

TEST_F(LifecycleSetup, VaultPinsOfAResetRecordReappearInThePendingRecord) {
    Json pins{{"vault_x", {{"vault_id", "vault_x"}, {"certificate_sequence", 3}}}};
    // The vacant record takes its pins from the record it replaces, here one that holds nothing
    // else. The pending record must then take them from the vacant one, so that pins survive a
    // reset followed by a new setup.
    Json vacant = vacantRequesterLifecyclePreservingManifestPin(Json{{"vault_pins", pins}});
    storeRequesterLifecycleRecordAtomically(vacant);
    EXPECT_EQ(prepare()["vault_pins"], pins);
}

// Re-verification of a stored pending record, one change at a time.
TEST_F(LifecycleSetup, EveryChangeToAStoredPendingRecordFailsItsReverification) {
    Json record = prepare();
    // The clock stands still in this test, so this is also the present time. The two cases set
    // 5000 and 5001 ms ahead move the expiry along and leave a lifetime of 1000 ms, so that only
    // the start time decides: 5000 is accepted, 5001 is not.
    std::int64_t issued = record["issued_at_epoch_ms"].get<std::int64_t>();
    // Changes the claim but leaves `requester_claim_sha256` as it was, so the digest no longer
    // fits. The change is captured by value because the returned closure outlives this call.
    auto claimChange = [](std::function<void(Json&)> change) {
        return [change](Json& r) { change(r["requester_claim"]); };
    };
    // The last element tells whether the record must still verify. Accepted rows mark the edges of
    // a rule: a cdhash is held to its length of 40 and not to hex digits, and release 0 passes
    // where -1 fails.
    const std::vector<std::tuple<const char*, std::function<void(Json&)>, bool>> cases{
        {"as stored", [](Json&) {}, true},
        {"30th key", [](Json& r) { r["note"] = 1; }, false},
        {"no vault_pins", [](Json& r) { r.erase("vault_pins"); }, false},
        {"pins of texts", [](Json& r) { r["vault_pins"] = Json{{"v", "pin"}}; }, false},
        {"issued 5000 ms ahead", [&](Json& r) { r["issued_at_epoch_ms"] = issued + 5000;
                                               r["expires_at_epoch_ms"] = issued + 5000 + 1000; }, true},
        {"issued 5001 ms ahead", [&](Json& r) { r["issued_at_epoch_ms"] = issued + 5001;
                                               r["expires_at_epoch_ms"] = issued + 5001 + 1000; }, false},
        {"lifetime over 600000", [&](Json& r) { r["expires_at_epoch_ms"] = issued + 600001; }, false},
        {"expiry as text", [&](Json& r) { r["expires_at_epoch_ms"] = std::to_string(issued + 1000); }, false},
        {"cdhash of 64", [](Json& r) { r["requester_runtime_receipt_carrier_cdhash"] = std::string(64, 'c'); }, false},
        {"cdhash of any 40", [](Json& r) { r["requester_runtime_receipt_carrier_cdhash"] = std::string(40, '-'); }, true},
        {"release -1", [](Json& r) { r["requester_runtime_release_sequence"] = -1; }, false},
        {"release 0", [](Json& r) { r["requester_runtime_release_sequence"] = 0; }, true},
        {"blank display name", [](Json& r) { r["machine_display_name"] = " "; }, false},
        {"unwrap key of no bytes", [](Json& r) { r["secret_unwrap_public_key"] = ""; }, false},
        {"claim time changed", claimChange([](Json& c) { c["issued_at_epoch_ms"] = 1; }), false},
        {"claim metadata changed", claimChange([](Json& c) { c["requested_metadata"]["extra"] = true; }), false},
        {"claim unwrap changed", claimChange([](Json& c) { c["secret_unwrap"]["key_version"] = 2; }), false},
    };
    for (const auto& [name, change, accepted] : cases) {
        Json changed = record;
        change(changed);
        // Storing accepts even a malformed record, so these checks have to take place on reading.
        // Each case starts again from the good record and overwrites the previous one.
        storeRequesterLifecycleRecordAtomically(changed);
        EXPECT_EQ(thrownError([] { pendingRequesterLifecycle(); }), accepted ? "" : kGeneric) << name;
    }
}

TEST_F(LifecycleSetup, ASignedClaimIsCheckedBeyondItsDigest) {
    Json record = prepare();
    // Digest updated along with the change: only the signatures and the proof's shape can tell.
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases{
        {"fifth proof key", [](Json& c) { c["invitation_proof"]["note"] = "x"; }},
        {"metadata changed", [](Json& c) { c["requested_metadata"]["extra"] = true; }},
        {"invitation changed", [](Json& c) { c["invitation"]["machine_display_name"] = "Other Mac"; }},
        {"proof of another claim", [](Json& c) { c["invitation_proof"]["claim_sha256"] = std::string(64, '0'); }},
        {"other ceremony", [](Json& c) { c["ceremony_id"] = "other"; }},
    };
    for (const auto& [name, change] : cases) {
        Json changed = record;
        change(changed["requester_claim"]);
        // Must come after the change. With the old digest the record would be refused for the
        // mismatch alone, and the checks on signatures and proof would not be reached.
        changed["requester_claim_sha256"] = sha256Hex(canonicalJSONData(changed["requester_claim"]));
        storeRequesterLifecycleRecordAtomically(changed);
        EXPECT_EQ(thrownError([] { pendingRequesterLifecycle(); }), kGeneric) << name;
    }
}

TEST_F(LifecycleSetup, AnExpiredPendingRecordVerifiesOnlyForRecoveryAndItsKeyMustMatch) {
    Json record = prepare();
    // Moves the clock exactly onto the expiry, where the plain call already refuses the record.
    clock->advanceMilliseconds(record["expires_at_epoch_ms"].get<std::int64_t>() - clock.nowMilliseconds());
    EXPECT_EQ(thrownError([] { pendingRequesterLifecycle(); }), kGeneric);
    // Passing true lifts only the expiry check, so that an expired setup can still be recognised
    // for recovery. The other rules stay in force, as the exchanged key below shows.
    EXPECT_EQ(pendingRequesterLifecycle(true), record);

    // Another key in the machine identity item: the record no longer names the key in custody.
    deleteKeyReference(requesterMachineIdentityKeyReference);
    storeKeyRepresentation(secure_enclave::MlDsa65EnclaveKey::create().dataRepresentation(),
                           requesterMachineIdentityKeyReference);
    // Asserts that some error is thrown without fixing which one.
    EXPECT_NE(thrownError([] { pendingRequesterLifecycle(true); }), "");
}

TEST_F(LifecycleSetup, RollbackVacatesOnlyAPendingRecord) {
    Json record = prepare();
    // Removes the machine key as well as vacating the record, so that no key remains without a
    // record that names it.
    rollbackPendingRequesterLifecycle();
    EXPECT_FALSE(machineKeyItem().has_value());
    Json vacant = stored();
    // The expected value includes the artifact digest and an expiry: a rollback burns the artifact
    // just as a failed preparation does, so the same invitation cannot be presented again while it
    // is valid.
    EXPECT_EQ(vacant, vacantRequesterLifecyclePreservingManifestPin(record, record["setup_artifact_sha256"],
                                                                    record["expires_at_epoch_ms"].get<std::int64_t>()));
    // A vacant record is not rolled back again.
    EXPECT_EQ(thrownError([] { rollbackPendingRequesterLifecycle(); }), kGeneric);
    // The refused second rollback must not rewrite the vacant record, or the consumed digest in it
    // could be lost.
    EXPECT_EQ(stored(), vacant);
}

TEST_F(LifecycleSetup, ARollbackWhoseStoreFailsLeavesAPendingRecordWithoutItsKey) {
    prepare();
    keychain::injectKeychainStatusForTesting(keychain::KeychainOperation::update,
                                             std::string(requesterLifecycleKeyReference), keychain::errSecIO);
    // The key is deleted before the record is written, so a failing store leaves a record whose
    // key is gone, not a key that no record names. Reversing the two steps would change which half
    // survives.
    EXPECT_NE(thrownError([] { rollbackPendingRequesterLifecycle(); }), "");
    keychain::clearKeychainStatusInjectionsForTesting();
    EXPECT_FALSE(machineKeyItem().has_value());
    // Even the recovery form refuses this record, since the key it names is no longer in custody.
    EXPECT_NE(thrownError([] { pendingRequesterLifecycle(true); }), "");
}

// Promotion and the gate on the lifecycle side alone (the exact-use side is in the whole setup).
class PromotedLifecycle : public LifecycleSetup {
protected:
    // The pending record has to exist first, because the kit builds its authorization around it.
    // Using the signer key of the bootstrap kit ties the authorization to the signer of the setup
    // artifact.
    void SetUp() override {
        pending = prepare();
        kit.emplace(bootstrap.signerKey, pending);
    }
    Json pending;
    // Optional because it can be built only once SetUp has a pending record.
    std::optional<testing::SetupAuthorizationKit> kit;
};

TEST_F(PromotedLifecycle, PromotionStoresTheActiveRecordAndTheGatePassesUntilCustodyChanges) {
    // Held in a variable so that the digest checked further down is taken over the same object
    // that was promoted.
    Json authorization = kit->authorization();
    // An empty seeded machine id is refused and the pending record stays, so the same
    // authorization can still be used by the call that follows.
    EXPECT_EQ(thrownError([&] { promotePendingRequesterLifecycle(authorization, ""); }), kGeneric);
    EXPECT_EQ(stored(), pending);
    promotePendingRequesterLifecycle(authorization, kit->seededMachineID());
    Json active = activeRequesterLifecycle();
    EXPECT_EQ(active.size(), 27u);
    EXPECT_EQ(active, stored());
    EXPECT_EQ(active["enrollment_authorization_sha256"], sha256Hex(canonicalJSONData(authorization)));
    // Promotion adds a pin for the vault that the setup was made for.
    EXPECT_TRUE(active["vault_pins"].contains(pending["vault_id"].get<std::string>()));

    // The gate reads custody afresh: without the machine key item it fails, with it back it passes.
    Bytes key = *machineKeyItem();
    deleteKeyReference(requesterMachineIdentityKeyReference);
    EXPECT_EQ(thrownError([] { activeRequesterLifecycle(); }), kGeneric);
    storeKeyRepresentation(secure_enclave::MlDsa65EnclaveKey::create().dataRepresentation(),
                           requesterMachineIdentityKeyReference);
    // A key being present is not enough: a valid enclave key other than the one the record names
    // is refused like a missing one.
    EXPECT_EQ(thrownError([] { activeRequesterLifecycle(); }), kGeneric);
    deleteKeyReference(requesterMachineIdentityKeyReference);
    storeKeyRepresentation(key, requesterMachineIdentityKeyReference);
    // Putting back the original bytes is enough to pass again, so the failed calls before it
    // changed nothing in the record.
    EXPECT_EQ(activeRequesterLifecycle(), active);

    // Done last because the setting stays on until TearDown. Record and key are both intact here,
    // so the refusal comes from the enclave alone.
    secure_enclave::setUnavailableForTesting(true);
    EXPECT_EQ(thrownError([] { activeRequesterLifecycle(); }), kGeneric);
}

TEST_F(PromotedLifecycle, TheGateRefusesEveryMalformedActiveRecord) {
    promotePendingRequesterLifecycle(kit->authorization(), kit->seededMachineID());
    Json active = stored();
    // Each row departs from the promoted record in one point, and the flag tells whether the gate
    // must accept it. An extra key brings the count from 27 to 28 and is refused like a missing
    // one. The signer fingerprint is compared with the signer key in the same record, so 64
    // well-formed digits are not sufficient.
    const std::vector<std::tuple<const char*, std::function<void(Json&)>, bool>> cases{
        {"as stored", [](Json&) {}, true},
        {"28th key", [](Json& r) { r["note"] = 1; }, false},
        {"no created time", [](Json& r) { r.erase("created_at_epoch_ms"); }, false},
        {"release 0", [](Json& r) { r["requester_runtime_release_sequence"] = 0; }, true},
        {"release -1", [](Json& r) { r["requester_runtime_release_sequence"] = -1; }, false},
        {"release as text", [](Json& r) { r["requester_runtime_release_sequence"] = "3"; }, false},
        {"cdhash of any 40", [](Json& r) { r["requester_runtime_receipt_carrier_cdhash"] = std::string(40, '?'); }, true},
        {"cdhash of 64", [](Json& r) { r["requester_runtime_receipt_carrier_cdhash"] = std::string(64, 'c'); }, false},
        {"profile as text", [](Json& r) { r["approved_profiles"] = Json::array({"p"}); }, false},
        {"consumed as object", [](Json& r) { r["consumed_action_authorizations"] = Json::array({Json::object()}); }, false},
        {"signer key of another fingerprint", [](Json& r) { r["signer_key_fingerprint"] = std::string(64, '0'); }, false},
        {"blank seeded id", [](Json& r) { r["seeded_machine_id"] = " "; }, false},
        {"pending state", [](Json& r) { r["state"] = "setup_pending"; }, false},
    };
    for (const auto& [name, change, accepted] : cases) {
        Json changed = active;
        change(changed);
        storeRequesterLifecycleRecordAtomically(changed);
        EXPECT_EQ(thrownError([] { activeRequesterLifecycle(); }), accepted ? "" : kGeneric) << name;
    }
    // Leaves the custody as a reset would, with no key and a vacant record. The gate must refuse
    // it with the same error as a malformed one.
    deleteKeyReference(requesterMachineIdentityKeyReference);
    storeRequesterLifecycleRecordAtomically(vacantRequesterLifecyclePreservingManifestPin(active));
    EXPECT_EQ(thrownError([] { activeRequesterLifecycle(); }), kGeneric);
}

TEST_F(PromotedLifecycle, AnAbsentRecordFailsWithTheGenericErrorNotTheKeychainStatus) {
    // Both items go, so the store looks as if no record had ever been written.
    deleteKeyReference(requesterLifecycleKeyReference);
    deleteKeyReference(requesterLifecycleHighWaterKeyReference);
    EXPECT_EQ(thrownError([] { activeRequesterLifecycle(); }), kGeneric);
}

TEST_F(PromotedLifecycle, RefusedAuthorizationsLogTheirReasonAndLeaveThePendingRecord) {
    // Changed before authorization() assembles the object, so the authorization is built for
    // another ceremony than the pending record's.
    kit->fields["ceremony_id"] = "another ceremony";
    testing::LogCapture capture;
    EXPECT_EQ(thrownError([&] { promotePendingRequesterLifecycle(kit->authorization(), kit->seededMachineID()); }),
              kGeneric);
    // The thrown error is the same for any refusal here, and the log line alone tells which check
    // failed.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                   "stage=machine_setup_not_authorized check=setup_authorization_shape_or_binding"});
    EXPECT_EQ(stored(), pending);
}

}  // namespace
}  // namespace corvane
