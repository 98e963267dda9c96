/*
 * Takes one enrollment artifact through machine custody setup and checks the two records it
 * leaves, the exact-use state and the lifecycle record. The fixture stops at the pending point,
 * with a kit ready to issue the core's authorization. From there activation turns the exact-use
 * state active and promotion does the same for the lifecycle record, which the gate then proves
 * anew when asked. Other tests feed altered authorizations to both steps and compare error codes,
 * log lines and stored records. The thrownError helper yields the code of what was thrown, or
 * empty text when the call went through.
 */
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/custody/exact_use_activation.hpp"
#include "actuator/custody/exact_use_prepare.hpp"
#include "actuator/custody/exact_use_state.hpp"
#include "actuator/custody/pending_lifecycle_preparation.hpp"
#include "actuator/custody/setup_artifact.hpp"
#include "actuator/custody/setup_promotion.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/local_auth/scripted_authenticator.hpp"
#include "tests/support/enrollment_bootstrap_kit.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/runtime_custody.hpp"
#include "tests/support/setup_authorization_kit.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"
#include "tests/support/vault_key_certificate_kit.hpp"

namespace corvane {
namespace {

using testing::thrownError;

constexpr process::ProcessPin kLifecycleClient{.pid = 300};

// Both halves of custody set up from one artifact as the lifecycle service runs them: exact-use
// prepare, the pending lifecycle record, then the core's authorization from its kit. The running
// build's runtime pins are given, not measured.
class CustodySetup : public ::testing::Test {
protected:
    // The steps cannot be swapped: the pending record is built from prepare's reply, and the kit
    // from both the pending record and the exact-use state that prepare saved.
    void SetUp() override {
        // Queued ahead of the first custody call, so that an owner prompt raised later finds an
        // approval waiting.
        for (int i = 0; i < 8; ++i) owner->push(local_auth::ScriptedOwnerAnswer::approve);
        prepareReply = usePrepare(Json{{"authorization_artifact", artifact},
                                       {"base_url", "https://core.corvane.test"},
                                       {"setup_code", "123456"},
                                       {"hosted_tenant_id", nullptr}},
                                  kLifecycleClient);
        // The lifecycle side is given the description of the unwrap key alone, so the reply's
        // activation flag is taken out first.
        Json unwrap = prepareReply;
        unwrap.erase("activated");
        RequesterPendingSetupSources sources{
            [](const std::string& text, const process::ProcessPin& client) { return verifyThisMachineSetupArtifact(text, client); },
            [this] { return measured; }};
        pending = preparePendingRequesterLifecycle(artifact, kLifecycleClient, unwrap, sources);
        kit.emplace(bootstrap.signerKey, pending, loadUseState().value());
    }

    // Members are built top down and destroyed bottom up. The clock, the temporary home and the
    // scripted owner are thus in place before the bootstrap kit makes its artifact, and they
    // outlast everything declared below them.
    testing::InstalledManualClock clock;
    testing::TemporaryHome home;
    local_auth::ScopedScriptedDeviceOwner owner;
    testing::EnrollmentBootstrapKit bootstrap;
    // Made once and kept, so that a repeated enrollment presents the very same text.
    std::string artifact = bootstrap.text();
    RequesterMeasuredRuntime measured = testing::givenRunningBuildMeasurement();
    Json prepareReply;
    Json pending;
    // Empty until the last line of SetUp, because its constructor needs the pending record and the
    // saved state. The tests dereference it without checking.
    std::optional<testing::SetupAuthorizationKit> kit;
};

// After the setup is complete, the test disturbs what the gate relies on in three ways: a missing
// key item, a record of another shape and a changed byte. After the first two the good value is
// put back and must pass again, which shows that the gate holds on to no earlier verdict, good or
// bad.
TEST_F(CustodySetup, TheWholeSetupEndsInAnActiveCustodyThatTheGateProvesAfresh) {
    // Stops the test if the record has another size. Reading an absent key with operator[] would
    // insert a null and blur the failures that follow.
    ASSERT_EQ(pending.size(), 29u);
    // Both records carry the digest of the same artifact, which ties the two halves together.
    EXPECT_EQ(pending["setup_artifact_sha256"], loadUseState().value()["setup_artifact_sha256"]);
    EXPECT_EQ(pending["secret_unwrap_public_key"], prepareReply["public_key"]);
    // Enrolling again with the same artifact while pending answers the same record.
    RequesterPendingSetupSources sources{
        [](const std::string& text, const process::ProcessPin& client) { return verifyThisMachineSetupArtifact(text, client); },
        [this] { return measured; }};
    Json unwrap = prepareReply;
    unwrap.erase("activated");
    EXPECT_EQ(preparePendingRequesterLifecycle(artifact, kLifecycleClient, unwrap, sources), pending);
    // A pending record does not satisfy the gate; it refuses until promotion has run.
    EXPECT_EQ(thrownError([] { activeRequesterLifecycle(); }), "CorvaneRequesterLifecycle#1");

    Json authorization = kit->authorization();
    EXPECT_EQ(useActivate(kit->activationRequest()),
              (Json{{"authorized", true}, {"activated", true}, {"key_fingerprint", prepareReply["key_fingerprint"]}}));
    Json state = loadUseState().value();
    EXPECT_EQ(state.size(), 22u);
    EXPECT_EQ(state["state"], "active");
    EXPECT_EQ(state["seeded_machine_id"], kit->seededMachineID());
    // Exact equality: one vault, with one entry under the text key 1, holding the wrapped key
    // unchanged from the authorization.
    EXPECT_EQ(state["vault_key_wraps"],
              (Json{{pending["vault_id"].get<std::string>(), {{"1", authorization["initial_wrapped_vault_key"]}}}}));
    EXPECT_EQ(exactUseCustodyStatus()["custody_state"], "verified");

    // Promotion gets its authorization and machine id from the same kit as activation did, so the
    // two records must agree on the machine and on the vault pins below.
    promotePendingRequesterLifecycle(authorization, kit->seededMachineID());
    Json active = activeRequesterLifecycle();
    EXPECT_EQ(active.size(), 27u);
    EXPECT_EQ(active["state"], "active");
    EXPECT_EQ(active["seeded_machine_id"], state["seeded_machine_id"]);
    EXPECT_EQ(active["vault_pins"], state["vault_pins"]);
    EXPECT_EQ(active["requester_runtime_release_sequence"], 9);

    // Without the machine key item the gate fails; with it back, it passes again.
    Bytes machineKey = loadKeyRepresentation(requesterMachineIdentityKeyReference, nullptr);
    deleteKeyReference(requesterMachineIdentityKeyReference);
    EXPECT_EQ(thrownError([] { activeRequesterLifecycle(); }), "CorvaneRequesterLifecycle#1");
    storeKeyRepresentation(machineKey, requesterMachineIdentityKeyReference);
    EXPECT_EQ(activeRequesterLifecycle(), active);

    // A record of the wrong shape, signed and stored after the gate passed the one before: its shape
    // is checked afresh and it is refused; the well-formed record stored again passes.
    Json withoutSigner = active;
    withoutSigner.erase("signer_device_id");
    storeRequesterLifecycleRecordAtomically(withoutSigner, nullptr, std::nullopt);
    EXPECT_EQ(thrownError([] { activeRequesterLifecycle(); }), "CorvaneRequesterLifecycle#1");
    storeRequesterLifecycleRecordAtomically(active, nullptr, std::nullopt);
    EXPECT_EQ(activeRequesterLifecycle(), active);

    // One byte of the stored record changed: the gate fails.
    Bytes stored = loadKeyRepresentation(requesterLifecycleKeyReference, nullptr);
    std::string text = textOf(stored);
    // The search text begins with the quote, so at + 1 is the letter s. Making it S keeps the
    // length and leaves the JSON readable, so the refusal comes from the record's content and not
    // from a parse error.
    std::size_t at = text.find("\"seeded_machine_");
    ASSERT_NE(at, std::string::npos);
    text[at + 1] = 'S';
    storeKeychainData(bytesOf(text), requesterLifecycleKeyReference, nullptr);
    EXPECT_EQ(thrownError([] { activeRequesterLifecycle(); }), "CorvaneRequesterLifecycle#1");
}

// Code 7 answers a request of the wrong outer shape, 8 contents or a machine id that do not fit
// this pending setup, and 9 a signature that does not verify. A missing signature surfaces as the
// crypto layer's own code.
TEST_F(CustodySetup, ActivationRefusesWithItsCodesAndWritesNothing) {
    // Taken before any activation, this is both the reference for an untouched state and the value
    // put back after each row.
    Json pendingState = loadUseState().value();
    using Kit = testing::SetupAuthorizationKit;
    // A row that edits fields does so before activationRequest builds the request. A row that
    // edits the returned r changes the finished request instead.
    const std::vector<std::tuple<const char*, std::function<Json(Kit&)>, std::string>> cases{
        {"third request key", [](Kit& k) { Json r = k.activationRequest(); r["extra"] = 1; return r; },
         "CorvaneExactUse#7"},
        {"authorization as text", [](Kit& k) { Json r = k.activationRequest(); r["requester_enrollment_authorization"] = "a"; return r; },
         "CorvaneExactUse#7"},
        {"other ceremony", [](Kit& k) { k.fields["ceremony_id"] = "other"; return k.activationRequest(); },
         "CorvaneExactUse#8"},
        {"other unwrap key", [](Kit& k) { k.fields["secret_unwrap"]["key_fingerprint"] = std::string(64, 'e');
                                           return k.activationRequest(); }, "CorvaneExactUse#8"},
        {"epoch 0", [](Kit& k) { k.useCertificate(1, 0, 0); return k.activationRequest(); }, "CorvaneExactUse#8"},
        {"wrap other than certified", [](Kit& k) { k.fields["initial_wrapped_vault_key"]["kit_wrap"] = "x";
                                                   return k.activationRequest(); }, "CorvaneExactUse#8"},
        {"holder of another Mac", [](Kit& k) { Json r = k.activationRequest(); r["seeded_machine_id"] = "seeded_machine_x";
                                               return r; }, "CorvaneExactUse#8"},
        // A fingerprint of zero bytes matches a key that is absent, empty or not text; none of
        // them is a machine identity.
        {"machine identity without its key", [](Kit& k) {
             k.fields["machine_identity"].erase("public_key");
             k.fields["machine_identity"]["key_fingerprint"] = sha256Hex(Bytes{});
             return k.activationRequest(); }, "CorvaneExactUse#8"},
        {"machine identity with an empty key", [](Kit& k) {
             k.fields["machine_identity"]["public_key"] = "";
             k.fields["machine_identity"]["key_fingerprint"] = sha256Hex(Bytes{});
             return k.activationRequest(); }, "CorvaneExactUse#8"},
        {"machine identity key as a number", [](Kit& k) {
             k.fields["machine_identity"]["public_key"] = 7;
             k.fields["machine_identity"]["key_fingerprint"] = sha256Hex(Bytes{});
             return k.activationRequest(); }, "CorvaneExactUse#8"},
        {"machine identity without its fingerprint", [](Kit& k) {
             k.fields["machine_identity"].erase("key_fingerprint");
             return k.activationRequest(); }, "CorvaneExactUse#8"},
        {"machine identity key that is not base64", [](Kit& k) {
             // Text that cannot be decoded must end in code 8 like the other identity faults, not
             // in a decoding error of its own.
             k.fields["machine_identity"]["public_key"] = "not base64!";
             return k.activationRequest(); }, "CorvaneExactUse#8"},
        {"machine identity as text", [](Kit& k) { k.fields["machine_identity"] = "m"; return k.activationRequest(); },
         "CorvaneExactUse#8"},
        {"signed by another key", [](Kit& k) {
             // This is well-formed DER, so decoding succeeds and the mismatch is what gets
             // reported, as code 9.
             k.signatureText = standardBase64Encode(crypto::P256PrivateKey::generate().signDer(bytesOf("x")));
             return k.activationRequest(); }, "CorvaneExactUse#9"},
        {"no signature", [](Kit& k) { k.omitSignature = true; return k.activationRequest(); }, "CorvaneCrypto#2"},
        // This side does not hold the authorization to its exact key set.
        {"unknown key", [](Kit& k) { k.fields["note"] = "x"; return k.activationRequest(); }, ""},
    };
    for (const auto& [name, make, expected] : cases) {
        // The row changes its kit in place; a shared kit would carry one row's edits into the
        // next.
        Kit variant(bootstrap.signerKey, pending, pendingState);
        Json request = make(variant);
        EXPECT_EQ(thrownError([&] { useActivate(request); }), expected) << name;
        // The accepted row does write the state, so the comparison is limited to refusals.
        if (!expected.empty()) {
            EXPECT_EQ(loadUseState().value(), pendingState) << name;
        }
        // Needed after the accepted row: without it the activation below the loop would meet an
        // active state and be refused.
        saveUseState(pendingState);
    }
    EXPECT_EQ(useActivate(kit->activationRequest())["activated"], true);
    // Activation works once. With the state already active, an equally good request gets code 7.
    EXPECT_EQ(thrownError([&] { useActivate(kit->activationRequest()); }), "CorvaneExactUse#7");
}

// The stored pin stands at sequence 3 with minimum 2. A new certificate needs a higher sequence
// and may not lower the minimum, so 4 with minimum 1 is refused and 4 with minimum 2 is accepted.
TEST_F(CustodySetup, ActivationRatchetsAPinLeftByAReset) {
    Json pendingState = loadUseState().value();
    std::string vaultID = pending["vault_id"].get<std::string>();
    // The pinned certificate is made with 64 nines and the offered ones with 64 eights. That alone
    // sets the second row apart, since its three numbers equal the pinned ones.
    Json pinned = kit->certificates.certificate(3, 3, 2, std::string(64, '9'));
    pendingState["vault_pins"] = Json{{vaultID, testing::VaultKeyCertificateKit::pinOf(pinned)}};
    const std::vector<std::tuple<const char*, std::int64_t, std::int64_t, std::int64_t, bool>> cases{
        {"lower sequence", 2, 3, 2, false},
        {"same sequence, other hash", 3, 3, 2, false},
        {"higher sequence, lower minimum", 4, 3, 1, false},
        {"higher sequence", 4, 3, 2, true},
    };
    for (const auto& [name, sequence, epoch, minimum, accepted] : cases) {
        // Puts the pin back to sequence 3, so that a row is judged against it and not against what
        // an earlier row left.
        saveUseState(pendingState);
        kit->useCertificate(sequence, epoch, minimum, std::string(64, '8'));
        EXPECT_EQ(thrownError([&] { useActivate(kit->activationRequest()); }), accepted ? "" : "CorvaneExactUse#36")
            << name;
    }
    // Reads what the final row stored, so the accepted row has to stay last in the table.
    EXPECT_EQ(loadUseState().value()["vault_pins"][vaultID]["certificate_sequence"], 4);
}

// Activation is not run here, so these refusals come from the lifecycle's own checks of the
// authorization. The caller sees one code for all four causes, and the log line tells them apart.
TEST_F(CustodySetup, EachLifecycleRefusalLogsItsReasonAndSurfacesOnlyTheGenericError) {
    using Kit = testing::SetupAuthorizationKit;
    const std::vector<std::pair<std::function<void(Kit&)>, std::string>> cases{
        {[](Kit& k) { k.fields["approval_id"] = " "; }, "setup_authorization_shape_or_binding"},
        {[](Kit& k) { k.signatureText = standardBase64Encode(crypto::P256PrivateKey::generate().signDer(bytesOf("x"))); },
         "setup_authorization_signature"},
        {[](Kit& k) { k.fields["vault_key_certificate"] = nullptr; }, "setup_authorization_vault_key_absent"},
        {[](Kit& k) { k.useCertificate(1, 0, 0); }, "setup_authorization_vault_key_grant"},
    };
    for (const auto& [change, reason] : cases) {
        Kit variant(bootstrap.signerKey, pending, loadUseState().value());
        change(variant);
        // Opened after the change and closed with the iteration, so it holds the lines of this
        // promotion. The whole list is compared, which means that a second line would fail too.
        testing::LogCapture capture;
        EXPECT_EQ(thrownError([&] { promotePendingRequesterLifecycle(variant.authorization(), variant.seededMachineID()); }),
                  "CorvaneRequesterLifecycle#1") << reason;
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"stage=machine_setup_not_authorized check=" + reason});
        // Besides proving that nothing was written, this is why the loop needs no restore step:
        // the next row still finds the pending record.
        EXPECT_EQ(loadRequesterLifecycleRecord(), pending) << reason;
    }
}

}  // namespace
}  // namespace corvane
