/*
 * Checks the last step of an exact use: spending a registered grant once, after custody and the
 * lifecycle record have been read again. SetUp stores custody, a machine key and an active record,
 * then registers a request proof that carries the record's authority binding; the tests change one
 * of these and try to consume. useConsumePendingGrant takes the whole exact-use proof and throws
 * CorvaneExactUse#40 when refused, while requesterConsumeExactUseGrant takes the reduced grant and
 * returns false. A grant that was refused before being spent stays pending and can still be used.
 */
#include <gtest/gtest.h>

#include <future>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/exact_use/grant_consumption.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownError;
using GrantState = RequesterExactUseGrantLedger::GrantState;

// Used both by the ledger and by exactUseProof(). The two must agree, because the ledger compares
// the pending expiry exactly.
constexpr std::int64_t kPendingLifetime = 600000;
// Closes the captured log of a refusal in these tests; a line naming the precise check may come
// before it.
const std::string kRefusedLine = "stage=secret_use_not_authorized check=grant_consume_refused";
const std::string kSeededMachineID = "seeded_machine_x";
const std::string kMachineKeyFingerprint = std::string(64, 'f');

// The exact-use custody the proofs below were verified against.
Json activeCustody() {
    return Json{{"version", 1},
                {"state", "active"},
                {"seeded_machine_id", kSeededMachineID},
                {"machine_identity_key_fingerprint", kMachineKeyFingerprint}};
}

// An active lifecycle record and exact-use custody in a private home, and a grant registered under
// its profile store.
class GrantConsumption : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: the record needs the public key, the authority binding is read from
        // the stored record, and the request proof copies that binding before it is registered.
        saveUseState(activeCustody());
        auto key = secure_enclave::MlDsa65EnclaveKey::create();
        storeKeyRepresentation(key.dataRepresentation(), requesterMachineIdentityKeyReference);
        machinePublicKey = standardBase64Encode(key.publicKey());
        storeActiveRecord("first");
        authority = requesterLifecycleAuthorityBinding();
        request = requestProof("nonce-1");
        ledger.registerProof(request, requestBinding);
    }

    // Writes the whole record again. Another note is enough to change the record's authority, so
    // grants made under the earlier one no longer match.
    void storeActiveRecord(const std::string& note) {
        storeRequesterLifecycleRecordAtomically(
            Json{{"version", 1}, {"state", "active"}, {"machine_identity_public_key", machinePublicKey}, {"note", note}});
    }

    Json requestProof(const std::string& nonce) const {
        // The body digest is taken over the canonical form of the very body in requestBinding,
        // since registration refuses a proof whose digest belongs to another body.
        return {{"request_nonce", nonce},
                {"helper_session_epoch", epoch},
                {"profile_store_generation", authority.profileStoreGeneration},
                {"profile_store_sha256", authority.profileStoreSHA256},
                {"issued_at_epoch_ms", clock->wallMilliseconds()},
                {"body_sha256", sha256Hex(canonicalJSONData(requestBinding["body"]))}};
    }

    // The exact-use proof signed for the delivery of the registered request.
    Json exactUseProof() const {
        // Echoes the registered request: the digest identifies its ledger entry, and the nonce,
        // generation and store digest are copied from it. The expiry is the issue time plus the
        // lifetime, so a request issued at T gives T + 600000.
        return {{"type", "corvane.native_exact_use_proof.v1"},
                {"job_id", "job-1"},
                {"seeded_machine_id", kSeededMachineID},
                {"machine_key_fingerprint", kMachineKeyFingerprint},
                {"native_machine_request_proof_sha256", RequesterExactUseGrantLedger::proofDigest(request)},
                {"request_nonce", request["request_nonce"]},
                {"helper_session_epoch", epoch},
                {"profile_store_generation", request["profile_store_generation"]},
                {"profile_store_sha256", request["profile_store_sha256"]},
                {"pending_expires_at_epoch_ms", request["issued_at_epoch_ms"].get<std::int64_t>() + kPendingLifetime}};
    }

    // Turns the ten keys of a proof into the six of a grant reference: four are dropped and the
    // request digest moves to proof_sha256. It is copied before its old key is erased.
    Json grantOf(const Json& proof) const {
        Json grant = proof;
        grant.erase("type");
        grant.erase("job_id");
        grant.erase("seeded_machine_id");
        grant.erase("machine_key_fingerprint");
        grant["proof_sha256"] = grant["native_machine_request_proof_sha256"];
        grant.erase("native_machine_request_proof_sha256");
        return grant;
    }

    GrantState state() { return ledger.state(RequesterExactUseGrantLedger::proofDigest(request)); }

    testing::TemporaryHome home;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::string epoch = std::string(32, 'e');
    // Members are initialised in the order they are declared, so the epoch and the clock must stay
    // above the ledger that takes them. The matcher accepts any body, since these tests are not
    // about the payload.
    RequesterExactUseGrantLedger ledger{epoch, kPendingLifetime, [](const Json&, const Json&) { return true; }, clock};
    Json requestBinding = {{"path", "/v1/vault/secret-actions/run-bundles"}, {"body", {{"command", "deploy"}}}};
    std::string machinePublicKey;
    RequesterLifecycleAuthorityBinding authority;
    Json request;
};

TEST_F(GrantConsumption, ConsumesTheGrantOfAProofOnce) {
    testing::LogCapture capture;
    useConsumePendingGrant(ledger, exactUseProof());
    EXPECT_EQ(state(), GrantState::consumed);
    EXPECT_TRUE(capture.lines().empty());
    // Custody and record still match on the second try, so it reaches the ledger, which reports
    // the spent grant as a binding mismatch; the general refusal follows.
    EXPECT_EQ(thrownError([&] { useConsumePendingGrant(ledger, exactUseProof()); }), "CorvaneExactUse#40");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"stage=secret_use_not_authorized check=grant_consume_binding_mismatch",
                                                         kRefusedLine}));
}

TEST_F(GrantConsumption, AChangedLifecycleRecordRefusesEveryEarlierGrant) {
    // The new record is active and holds the same key; only the note differs.
    storeActiveRecord("a requester profile approved");
    testing::LogCapture capture;
    EXPECT_EQ(thrownError([&] { useConsumePendingGrant(ledger, exactUseProof()); }), "CorvaneExactUse#40");
    EXPECT_FALSE(requesterConsumeExactUseGrant(ledger, grantOf(exactUseProof())));
    // The grant still matches its ledger entry, so the refusal comes from the comparison with the
    // current record and no ledger check is logged.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{kRefusedLine, kRefusedLine}));
    EXPECT_EQ(state(), GrantState::pending);
}

// The exact-use state is read once more before the grant is spent: custody reset since the proof
// was verified (no state, a vacant one) or set up again for another machine key refuses, and the
// grant stays pending.
TEST_F(GrantConsumption, CustodyThatIsNoLongerTheProofsRefuses) {
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"no state", [] { resetExactUseCustody(); }},
        {"a vacant state", [] { saveUseState(Json{{"version", 1}, {"state", "vacant"}, {"vault_id", ""}, {"vault_pins", Json::object()}}); }},
        {"another machine key", [] {
             Json other = activeCustody();
             // Starting from the active state leaves the fingerprint as the only difference; the
             // next case does the same with the machine id.
             other["machine_identity_key_fingerprint"] = std::string(64, 'a');
             saveUseState(other);
         }},
        {"another machine", [] {
             Json other = activeCustody();
             other["seeded_machine_id"] = "seeded_machine_y";
             saveUseState(other);
         }},
    };
    // All cases run against the same registered grant, and each change replaces the custody left
    // by the one before.
    for (const auto& [name, change] : cases) {
        change();
        testing::LogCapture capture;
        EXPECT_EQ(thrownError([&] { useConsumePendingGrant(ledger, exactUseProof()); }), "CorvaneExactUse#40") << name;
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                       "stage=secret_use_not_authorized check=grant_consume_custody_changed", kRefusedLine}))
            << name;
        EXPECT_EQ(state(), GrantState::pending) << name;
    }
    // With the first custody back, the same proof goes through, so the four refusals did not use
    // up the grant.
    saveUseState(activeCustody());
    useConsumePendingGrant(ledger, exactUseProof());
    EXPECT_EQ(state(), GrantState::consumed);
}

// A reset that comes after the last reading of custody waits until the grant is spent: it can
// never land between the two. The reset is started in that window on another thread and given a
// while to finish there; it finishes only after the spend, and custody is then gone.
TEST_F(GrantConsumption, ACustodyResetCannotLandBetweenTheLastReadingAndTheSpend) {
    std::future<ExactUseReset> reset;
    bool resetInWindow = false;
    setBeforeGrantSpendForTesting([&] {
        // The launch policy is needed: a deferred task would not start until get(), so wait_for
        // could never report it ready and the check would pass without any race.
        reset = std::async(std::launch::async, [] { return resetExactUseCustody(); });
        resetInWindow = reset.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    });
    // Removes the hook on every way out, also when the call below throws. The hook refers to
    // locals of this test and must not outlive them.
    struct Off {
        ~Off() { setBeforeGrantSpendForTesting(nullptr); }
    } off;
    useConsumePendingGrant(ledger, exactUseProof());
    EXPECT_FALSE(resetInWindow) << "a reset landed between the reading of custody and the spend";
    EXPECT_EQ(state(), GrantState::consumed);
    // get() waits for the reset, which is possible only now. Inside the hook it would wait for a
    // reset that itself waits for the spend.
    EXPECT_TRUE(reset.get().custodyRemoved);
    EXPECT_EQ(loadUseState(), std::nullopt);
}

TEST_F(GrantConsumption, NoActiveRecordRefuses) {
    // The record replaces the active one and differs in its state and missing note; the grant
    // itself is still good in the ledger.
    storeRequesterLifecycleRecordAtomically(
        Json{{"version", 1}, {"state", "setup_pending"}, {"machine_identity_public_key", machinePublicKey}});
    testing::LogCapture capture;
    EXPECT_FALSE(requesterConsumeExactUseGrant(ledger, grantOf(exactUseProof())));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{kRefusedLine});
    EXPECT_EQ(state(), GrantState::pending);
}

TEST_F(GrantConsumption, GrantReferencesHoldExactlyTheSixKeys) {
    const std::pair<const char*, std::function<void(Json&)>> cases[] = {
        {"a seventh key", [](Json& g) { g["job_id"] = "job-1"; }},
        {"a missing key", [](Json& g) { g.erase("request_nonce"); }},
        {"not an object", [](Json& g) { g = Json::array(); }},
        {"a generation the record does not have", [](Json& g) { g["profile_store_generation"] = 99; }},
        {"a store digest the record does not have", [](Json& g) { g["profile_store_sha256"] = std::string(64, '0'); }},
    };
    // Each case alters a fresh, valid grant. Only the general line is logged, so these grants are
    // turned away before a ledger check reports anything.
    for (const auto& [name, change] : cases) {
        Json grant = grantOf(exactUseProof());
        change(grant);
        testing::LogCapture capture;
        EXPECT_FALSE(requesterConsumeExactUseGrant(ledger, grant)) << name;
        EXPECT_EQ(capture.lines(), std::vector<std::string>{kRefusedLine}) << name;
    }
    EXPECT_EQ(state(), GrantState::pending);
    Json grant = grantOf(exactUseProof());
    // Outer blanks around the store digest are trimmed before comparing. Success here also shows
    // that none of the refused grants spent the entry.
    grant["profile_store_sha256"] = " " + grant["profile_store_sha256"].get<std::string>();
    EXPECT_TRUE(requesterConsumeExactUseGrant(ledger, grant));
}

TEST_F(GrantConsumption, ProofsAreMappedAsTheyStand) {
    Json withoutDigest = exactUseProof();
    // This digest becomes the grant's proof_sha256, so without it the grant names no ledger entry.
    withoutDigest.erase("native_machine_request_proof_sha256");
    EXPECT_EQ(thrownError([&] { useConsumePendingGrant(ledger, withoutDigest); }), "CorvaneExactUse#40");

    // A browser admission that is not an object is left out: a grant with no browser requirement
    // is then consumed as a grant for no browser.
    Json textAdmission = exactUseProof();
    textAdmission["browser_admission"] = "not an object";
    EXPECT_EQ(state(), GrantState::pending);
    useConsumePendingGrant(ledger, textAdmission);
    EXPECT_EQ(state(), GrantState::consumed);
}

TEST_F(GrantConsumption, AnObjectAdmissionIsPresentedToTheLedger) {
    Json withAdmission = exactUseProof();
    // The registered grant was never bound to a browser, so presenting an admission is itself the
    // reason for refusal. The ledger's own check line shows that the object reached it, unlike the
    // text in the test above.
    withAdmission["browser_admission"] = Json{{"type", "corvane.browser_extension_admission.v1"}};
    testing::LogCapture capture;
    EXPECT_EQ(thrownError([&] { useConsumePendingGrant(ledger, withAdmission); }), "CorvaneExactUse#40");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "stage=secret_use_not_authorized check=grant_consume_browser_unexpected", kRefusedLine}));
    EXPECT_EQ(state(), GrantState::pending);
}

}  // namespace
}  // namespace corvane
