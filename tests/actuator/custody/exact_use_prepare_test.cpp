/*
 * Runs usePrepare against stored exact-use states, with a manual clock and scripted owner
 * approvals. A first request writes a pending state, and later requests are judged against
 * whatever is stored. The same artifact gets the same key back, another artifact is refused until
 * the stored invitation expires, and states that are malformed or belong to an enrolled machine
 * are refused. Vault pins pass from a replaced state to its successor. Tests reach the less common
 * situations by loading the saved state, editing it and saving it again.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "actuator/custody/exact_use_prepare.hpp"
#include "actuator/custody/exact_use_state.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/clock/clock.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/local_auth/scripted_authenticator.hpp"
#include "tests/support/enrollment_bootstrap_kit.hpp"
#include "tests/support/runtime_custody.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::EnrollmentBootstrapKit;
using testing::thrownError;

// The newline added to the artifact shows that trailing whitespace is tolerated: the stored digest
// still matches the artifact without it. hosted_tenant_id is null but present, because a request
// lacking the key is refused.
Json requestFor(const std::string& artifact) {
    return Json{{"authorization_artifact", artifact + "\n"},
                {"base_url", "https://core.corvane.test"},
                {"setup_code", "123456"},
                {"hosted_tenant_id", nullptr}};
}

class ExactUsePrepare : public ::testing::Test {
protected:
    void SetUp() override {
        installClock(clock);
        // Sixteen approvals are more than the prepare calls of any one test here, so no test runs
        // out of scripted answers.
        for (int i = 0; i < 16; ++i) owner->push(local_auth::ScriptedOwnerAnswer::approve);
    }
    void TearDown() override { installClock(nullptr); }

    Json prepare(const std::string& artifact) { return usePrepare(requestFor(artifact), {.pid = 300}); }

    testing::TemporaryHome home;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    local_auth::ScopedScriptedDeviceOwner owner;
};

TEST_F(ExactUsePrepare, ARequestOfTheWrongShapeIsRefusedBeforeTheArtifactIsRead) {
    Json fifth = requestFor("not an artifact");
    fifth["extra"] = 1;
    Json missing = requestFor("not an artifact");
    missing.erase("hosted_tenant_id");
    // One key too many, one too few, and the right four keys with a blank artifact. None holds a
    // usable artifact, yet the error is the one for the request; the well-shaped request below is
    // the one that gets as far as the artifact's own error.
    for (const Json& request : {fifth, missing, requestFor(" \n\t")}) {
        EXPECT_EQ(thrownError([&] { usePrepare(request, {.pid = 300}); }), "CorvaneExactUse#6") << request.dump();
    }
    // A malformed request is turned away before the owner is prompted.
    EXPECT_TRUE(owner->promptedReasons().empty());
    EXPECT_EQ(thrownError([&] { prepare("not an artifact"); }), "CorvaneRequesterEnrollment#1");
}

TEST_F(ExactUsePrepare, APendingStateIsWrittenFromTheInvitationAndAnsweredAgain) {
    EnrollmentBootstrapKit kit;
    std::string artifact = kit.text();
    Json reply = prepare(artifact);
    Json state = loadUseState().value();
    EXPECT_EQ(state.size(), 17u);
    EXPECT_EQ(state["state"], "pending");
    // For the kit's own text this is the digest of the decoded bytes. The indented spelling used
    // below decodes to different bytes and must still find this state, so recognition cannot rest
    // on the raw bytes alone.
    EXPECT_EQ(state["setup_artifact_sha256"], sha256Hex(*standardBase64Decode(artifact)));
    EXPECT_EQ(state["vault_id"], kit.invitation["vault_id"]);
    EXPECT_EQ(state["signer_key_id"], kit.invitation["signing_key_id"]);
    EXPECT_EQ(state["signer_key_fingerprint"], kit.invitation["signing_key_fingerprint"]);
    EXPECT_EQ(state["expires_at_epoch_ms"], kit.invitation["expires_at_epoch_ms"]);
    // With no earlier state to inherit from, the pins are an empty object rather than absent.
    EXPECT_EQ(state["vault_pins"], Json::object());
    Bytes publicKey = urlsafeBase64Decode(state["public_key"].get<std::string>()).value();
    // 1184 bytes is the size of an ML-KEM-768 public key; the fingerprint below is taken over
    // these bytes, not over their encoded text.
    EXPECT_EQ(publicKey.size(), 1184u);
    EXPECT_EQ(state["key_fingerprint"], sha256Hex(publicKey));
    EXPECT_EQ(reply, (Json{{"authorized", true},
                           {"public_key", state["public_key"]},
                           {"key_algorithm", "apple_secure_enclave_mlkem_768_hkdf_chacha20poly1305"},
                           {"key_id", state["key_id"]},
                           {"key_fingerprint", state["key_fingerprint"]},
                           {"key_version", 1},
                           {"activated", false}}));

    // The same artifact answers the same key and makes none, however its envelope is spelled.
    EXPECT_EQ(prepare(artifact), reply);
    EXPECT_EQ(prepare(standardBase64Encode(bytesOf(kit.envelope().dump(2)))), reply);
    EXPECT_EQ(loadUseState(), state);
    // Three preparations gave three prompts: repeating a stored answer still asks for the owner's
    // approval.
    EXPECT_EQ(owner->promptedReasons().size(), 3u);

    // Once active, while its pending lifecycle record is there to finalize it, the same key is
    // answered as activated until the invitation expires.
    testing::storeSetupPendingRecordPinning(testing::givenRunningBuildMeasurement());
    Json pending = loadRequesterLifecycleRecord();
    // Ties the lifecycle record to this setup. With another artifact's digest it could not
    // finalize the active state, which would then count as a setup to roll back.
    pending["setup_artifact_sha256"] = state["setup_artifact_sha256"];
    storeRequesterLifecycleRecordAtomically(pending);
    state["state"] = "active";
    saveUseState(state);
    Json activated = reply;
    activated["activated"] = true;
    EXPECT_EQ(prepare(artifact), activated);
}

TEST_F(ExactUsePrepare, AnotherArtifactWaitsForThePendingOneToExpireAndInheritsItsPins) {
    EnrollmentBootstrapKit first;
    // Shortened before text() is called, so that the artifact handed to prepare carries this
    // expiry.
    first.invitation["expires_at_epoch_ms"] = clock->wallMilliseconds() + 1000;
    EnrollmentBootstrapKit second;
    Json firstReply = prepare(first.text());
    Json state = loadUseState().value();
    // A first setup has no pins of its own, so they are planted by hand; they can reach the second
    // state only by being carried over.
    state["vault_pins"] = Json{{"vault_a", Json{{"certificate_sequence", 3}}}};
    saveUseState(state);

    EXPECT_EQ(thrownError([&] { prepare(second.text()); }), "CorvaneExactUse#44");
    // The refusal says until when the pending setup holds custody.
    EXPECT_EQ(testing::thrownCorvaneError([&] { prepare(second.text()); }).description(),
              utcTimestampText(first.invitation["expires_at_epoch_ms"].get<std::int64_t>()));
    // This lands exactly on the expiry, which already counts as expired: the same request that was
    // refused a moment before now succeeds.
    clock->advanceMilliseconds(1000);
    Json secondReply = prepare(second.text());
    EXPECT_NE(secondReply["key_id"], firstReply["key_id"]);
    Json replaced = loadUseState().value();
    EXPECT_EQ(replaced["vault_pins"], state["vault_pins"]);
    EXPECT_EQ(replaced["setup_artifact_sha256"], second.artifactDigest());
}

TEST_F(ExactUsePrepare, OtherStatesAreReplacedOrRefusedByTheirKind) {
    EnrollmentBootstrapKit kit;
    Json pins{{"vault_a", Json{{"certificate_sequence", 9}}}};
    // A vacant state blocks nothing and needs no expiry; only its pins matter to the next setup.
    saveUseState(Json{{"version", 1}, {"state", "vacant"}, {"vault_id", "vault_a"}, {"vault_pins", pins}});
    prepare(kit.text());
    EXPECT_EQ(loadUseState().value()["vault_pins"], pins);

    // A pending state without an expiry counts as expired.
    Json undated = loadUseState().value();
    undated.erase("expires_at_epoch_ms");
    // The digest is changed so that the kit counts as another artifact. With its own digest the
    // request could be answered from the stored key, and the missing expiry would go untested.
    undated["setup_artifact_sha256"] = "another";
    saveUseState(undated);
    EXPECT_NO_THROW(prepare(kit.text()));

    // One state has no state field and the other an unknown value; both are refused instead of
    // being taken for vacant.
    for (Json odd : {Json{{"version", 1}}, Json{{"state", "retired"}}}) {
        saveUseState(odd);
        EXPECT_EQ(thrownError([&] { prepare(kit.text()); }), "CorvaneExactUse#6") << odd.dump();
    }
    // An enrolled machine's custody: its lifecycle record finalized.
    testing::storeActiveRecord();
    Json active = loadUseState().value();
    // The state names this very artifact. With the lifecycle record finalized, the request is
    // neither answered as activated nor allowed to replace the key.
    active = Json{{"state", "active"}, {"setup_artifact_sha256", kit.artifactDigest()},
                  {"expires_at_epoch_ms", clock->wallMilliseconds()}};
    saveUseState(active);
    EXPECT_EQ(thrownError([&] { prepare(kit.text()); }), "CorvaneExactUse#6");
}

TEST_F(ExactUsePrepare, TwoConcurrentSetupsLeaveOneConsistentPendingState) {
    EnrollmentBootstrapKit first;
    EnrollmentBootstrapKit second;
    std::string texts[2] = {first.text(), second.text()};
    std::string outcomes[2];
    Json replies[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own slots of the arrays, which are read after both joins, so they need no lock.
        threads[i] = std::thread([&, i] { outcomes[i] = thrownError([&] { replies[i] = prepare(texts[i]); }); });
    }
    for (std::thread& thread : threads) thread.join();
    // An empty outcome means prepare returned. If the first thread failed, the second is assumed
    // to have won, and the next two checks test that: one success, and one refusal because of the
    // other's pending state.
    int winner = outcomes[0].empty() ? 0 : 1;
    EXPECT_EQ(outcomes[winner], "");
    EXPECT_EQ(outcomes[1 - winner], "CorvaneExactUse#44");
    // The stored key is the one the winner was told about, so the loser has not overwritten it.
    EXPECT_EQ(loadUseState().value()["key_id"], replies[winner]["key_id"]);
}

}  // namespace
}  // namespace corvane
