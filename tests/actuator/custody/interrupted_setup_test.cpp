/*
 * Checks what becomes of a setup that was cut off partway. Custody has two halves, the exact-use
 * state and the lifecycle record, which belong together when both name the same setup artifact
 * digest. The helpers store each half separately, so a test can leave them in any combination and
 * then ask who holds the machine, roll back, abandon or prepare anew at a time set on the manual
 * clock. Vacating a setup keeps its vault pins, and finalized custody stays in place throughout.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actuator/custody/exact_use_prepare.hpp"
#include "actuator/custody/exact_use_state.hpp"
#include "actuator/custody/interrupted_setup.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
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

const std::string kArtifact(64, 'a');
const std::string kOtherArtifact(64, 'b');

// The exact-use state a setup of kArtifact leaves: pending, or activated; its invitation expires
// at `expires`.
Json setupState(const std::string& state, std::int64_t expires) {
    Json stored{{"version", 1},
                {"state", state},
                {"key_representation", "a2V5"},
                {"public_key", "cHVibGlj"},
                {"key_id", std::string(16, 'f')},
                {"key_fingerprint", std::string(64, 'f')},
                {"key_version", 1},
                {"setup_artifact_sha256", kArtifact},
                {"vault_id", "vault-1"},
                {"expires_at_epoch_ms", expires},
                {"vault_pins", testing::sampleVaultPins()}};
    if (state == "active") stored["seeded_machine_id"] = "seeded_machine_x";
    return stored;
}

// A pending lifecycle record of `artifact` expiring at `expires`.
void storePendingLifecycle(const std::string& artifact, std::int64_t expires) {
    // Starts from a complete record made for the running build and changes only two fields, so the
    // rest stays valid. The digest decides whether the record can finalize the exact-use state
    // stored beside it.
    testing::storeSetupPendingRecordPinning(testing::givenRunningBuildMeasurement());
    Json record = loadRequesterLifecycleRecord();
    record["setup_artifact_sha256"] = artifact;
    record["expires_at_epoch_ms"] = expires;
    storeRequesterLifecycleRecordAtomically(record);
}

class InterruptedSetup : public ::testing::Test {
protected:
    void SetUp() override { installClock(clock); }
    void TearDown() override { installClock(nullptr); }

    std::int64_t now() const { return clock->wallMilliseconds(); }
    std::string lifecycleState() { return textField(loadRequesterLifecycleRecord(), "state"); }
    // Holds the setup mutex for the whole rollback call. The tests call usePrepare and
    // abandonRequesterSetup without taking it.
    bool rollBack() {
        std::lock_guard setup(requesterSetupMutex());
        return rollBackLapsedRequesterSetup(now());
    }

    testing::TemporaryHome home;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

// What holds the machine, and what a rollback does, for each pair of custody halves: a setup is
// rolled back only once it can no longer be finished (at once when nothing is left to finalize it,
// else when its invitation expires), and custody whose lifecycle record is active or unreadable is
// never touched.
TEST_F(InterruptedSetup, OnlyASetupThatCanNoLongerBeFinishedIsRolledBack) {
    // Each case calls rollBack twice, before and at expiry. atOnce expects true and then false,
    // since nothing is left the second time; afterExpiry expects false and then true; never
    // expects false both times.
    enum class RolledBack { never, atOnce, afterExpiry };
    // custody stores the halves for a given expiry. interrupted is compared only when a hold
    // exists, so its value means nothing in the cases that hold nothing.
    struct Case {
        const char* name;
        std::function<void(std::int64_t expires)> custody;
        bool heldBeforeExpiry;
        bool interrupted;
        RolledBack rolledBack;
    };
    // An activated setup holds the machine only while a pending lifecycle record of the same
    // artifact can still finalize it. A merely pending one needs no such record: it holds until
    // its invitation expires and does not count as interrupted.
    const std::vector<Case> cases{
        {"activated, lifecycle pending",
         [&](std::int64_t expires) {
             saveUseState(setupState("active", expires));
             storePendingLifecycle(kArtifact, expires);
         },
         true, true, RolledBack::afterExpiry},
        {"activated, no lifecycle record", [](std::int64_t expires) { saveUseState(setupState("active", expires)); },
         false, false, RolledBack::atOnce},
        {"activated, its pending lifecycle record rolled back",
         [](std::int64_t expires) {
             // The lifecycle half is already vacant and marks the artifact as consumed, so nothing
             // can finalize the active state any more.
             saveUseState(setupState("active", expires));
             storeRequesterLifecycleRecordAtomically(
                 vacantRequesterLifecyclePreservingManifestPin(std::nullopt, kArtifact, expires));
         },
         false, false, RolledBack::atOnce},
        {"activated, another setup's lifecycle record pending",
         [&](std::int64_t expires) {
             saveUseState(setupState("active", expires));
             // A record pending for a different artifact cannot finalize this setup, so it
             // protects nothing.
             storePendingLifecycle(kOtherArtifact, expires);
         },
         false, false, RolledBack::atOnce},
        {"pending, no lifecycle record", [](std::int64_t expires) { saveUseState(setupState("pending", expires)); },
         true, false, RolledBack::afterExpiry},
        {"activated and finalized",
         [](std::int64_t expires) {
             testing::storeActiveRecord();
             saveUseState(setupState("active", expires));
         },
         false, false, RolledBack::never},
        {"activated, lifecycle record unreadable",
         [](std::int64_t expires) {
             saveUseState(setupState("active", expires));
             // Written straight to the keychain item, past the lifecycle store's own writer, so
             // the record exists but cannot be read. That must not be treated like a missing
             // record, because the custody may be finalized.
             storeKeychainData(bytesOf("{\"not\":\"an envelope\"}"), requesterLifecycleKeyReference, nullptr);
         },
         false, false, RolledBack::never},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case keeps the halves stored by one case from reaching the next.
        testing::TemporaryHome caseHome;
        // Computed per case because the clock is not reset: the third case starts 600000 ms after
        // the first.
        const std::int64_t expires = now() + 300'000;
        c.custody(expires);

        std::optional<RequesterSetupHold> hold = requesterSetupHold(now());
        EXPECT_EQ(hold.has_value(), c.heldBeforeExpiry);
        if (hold) {
            // The hold names the artifact and the moment it lets go, which is the expiry stored
            // with the state.
            EXPECT_EQ(*hold, (RequesterSetupHold{c.interrupted, kArtifact, expires}));
        }
        const Json before = loadUseState().value();
        EXPECT_EQ(rollBack(), c.rolledBack == RolledBack::atOnce);
        if (c.rolledBack != RolledBack::atOnce) {
            // A refused rollback must leave the state exactly as it was, not just still present.
            EXPECT_EQ(loadUseState().value(), before);
        }

        // Lands exactly on the expiry, which already counts as passed.
        clock->advanceMilliseconds(300'000);
        EXPECT_EQ(rollBack(), c.rolledBack == RolledBack::afterExpiry);
        Json state = loadUseState().value();
        if (c.rolledBack != RolledBack::never) {
            // Vacated, its pins kept; its lifecycle half rolled back with it.
            EXPECT_EQ(state, (Json{{"version", 1}, {"state", "vacant"}, {"vault_id", "vault-1"},
                                   {"vault_pins", testing::sampleVaultPins()}}));
            EXPECT_FALSE(requesterSetupHold(now()).has_value());
        } else {
            EXPECT_EQ(state["state"], "active");
        }
    }
}

TEST_F(InterruptedSetup, APendingSetupWhoseArtifactWasBurntIsRolledBackAtOnce) {
    const std::int64_t expires = now() + 300'000;
    saveUseState(setupState("pending", expires));
    // What a failed lifecycle preparation leaves: the artifact burnt until the invitation expires.
    storeRequesterLifecycleRecordAtomically(vacantRequesterLifecyclePreservingManifestPin(std::nullopt, kArtifact, expires));
    EXPECT_TRUE(rollBack());
    EXPECT_EQ(loadUseState().value()["state"], "vacant");
}

// A setup the core ended holds nothing, activated or not; another setup, and custody finalized,
// stay as they are.
TEST_F(InterruptedSetup, AbandoningASetupLeavesAnotherSetupAndFinalizedCustodyInPlace) {
    const std::int64_t expires = now() + 300'000;
    saveUseState(setupState("pending", expires));
    storePendingLifecycle(kArtifact, expires);
    // The digest matches neither half, so neither is touched.
    abandonRequesterSetup(kOtherArtifact);
    EXPECT_EQ(loadUseState().value()["state"], "pending");
    EXPECT_EQ(lifecycleState(), "setup_pending");

    abandonRequesterSetup(kArtifact);
    EXPECT_EQ(loadUseState().value()["state"], "vacant");
    Json lifecycle = loadRequesterLifecycleRecord();
    EXPECT_EQ(lifecycle["state"], "vacant");
    // The lifecycle half does not just become empty: it keeps the artifact as consumed, the same
    // mark the burnt-artifact test stores by hand.
    EXPECT_EQ(lifecycle["consumed_setup_artifact_sha256"], kArtifact);

    // Cut off after its activation: both halves go.
    saveUseState(setupState("active", expires));
    storePendingLifecycle(kArtifact, expires);
    // Confirms that the machine is held first, so that the missing hold after the abandonment
    // means something.
    EXPECT_TRUE(requesterSetupHold(now()).has_value());
    abandonRequesterSetup(kArtifact);
    EXPECT_EQ(loadUseState().value()["state"], "vacant");
    EXPECT_EQ(loadRequesterLifecycleRecord()["consumed_setup_artifact_sha256"], kArtifact);
    EXPECT_FALSE(requesterSetupHold(now()).has_value());

    // Finalized: nothing goes.
    testing::TemporaryHome finalizedHome;
    testing::storeActiveRecord();
    saveUseState(setupState("active", expires));
    // The digest matches the exact-use state, yet the finalized lifecycle record wins and both
    // halves stay active.
    abandonRequesterSetup(kArtifact);
    EXPECT_EQ(loadUseState().value()["state"], "active");
    EXPECT_EQ(lifecycleState(), "active");
}

// Another invitation while a setup cut off after its activation can still be finished is refused
// with the time it lets go; once that has passed, preparation rolls it back and goes ahead,
// keeping the vault pins.
TEST_F(InterruptedSetup, PreparationIsRefusedUntilTheInterruptedSetupsInvitationExpires) {
    local_auth::ScopedScriptedDeviceOwner owner;
    for (int i = 0; i < 4; ++i) owner->push(local_auth::ScriptedOwnerAnswer::approve);
    testing::EnrollmentBootstrapKit kit;
    // The kit's own invitation has to outlive these 120000 ms, since the same request is sent
    // again once they have passed.
    const std::int64_t expires = now() + 120'000;
    saveUseState(setupState("active", expires));
    storePendingLifecycle(kArtifact, expires);
    const Json request{{"authorization_artifact", kit.text()},
                       {"base_url", "https://core.corvane.test"},
                       {"setup_code", "123456"},
                       {"hosted_tenant_id", ""}};
    // Caught by hand because both the code and the description are checked; without the failure
    // after the call, a preparation that succeeded would pass unnoticed.
    try {
        usePrepare(request, {.pid = 300});
        ADD_FAILURE() << "preparation went ahead";
    } catch (const CorvaneError& error) {
        // A setup cut off after activation has its own code, 45, where one that is only pending
        // gives 44. In both the description is the time the hold ends.
        EXPECT_EQ(error.domain() + "#" + std::to_string(error.code()), "CorvaneExactUse#45");
        EXPECT_EQ(error.description(), utcTimestampText(expires));
    }

    clock->advanceMilliseconds(120'000);
    Json reply = usePrepare(request, {.pid = 300});
    EXPECT_EQ(reply["activated"], false);
    Json state = loadUseState().value();
    EXPECT_EQ(state["state"], "pending");
    // The pins come from the interrupted active state, so they survived both the rollback and the
    // new setup.
    EXPECT_EQ(state["vault_pins"], testing::sampleVaultPins());
    // The rollback left the lifecycle half vacant, and preparing the new setup writes no pending
    // record there.
    EXPECT_EQ(lifecycleState(), "vacant");
}

}  // namespace
}  // namespace corvane
