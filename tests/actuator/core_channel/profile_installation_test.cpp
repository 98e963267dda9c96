/*
 * Tests that a signed authorization installs a requester profile once, only for the caller its
 * guard admits, and without losing another writer's change. The fixture prepares a home, a signing
 * kit and an active lifecycle record. Its tests sign an authorization and pass it to
 * verifyRequesterProfileEnrollment, which computes the result without storing it, or to
 * installApprovedRequesterProfile, which stores it. Where the fixture tests expect a refusal, they
 * also check that the record did not change. The last test exercises the memory of installed
 * authorizations alone, with times given as plain numbers.
 */
#include <thread>

#include <gtest/gtest.h>

#include "actuator/core_channel/caller_chain.hpp"
#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/core_channel/profile_authorization.hpp"
#include "actuator/core_channel/profile_installation.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/lifecycle_store_internal.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/files/exclusive_file_lock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_lock_wait.hpp"
#include "tests/support/profile_authorization_kit.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

// Every refusal below gives this same text, so it does not tell which check failed. Each test
// therefore has to keep the rest of its input valid.
constexpr const char* kInstallationRefused = "CorvaneRequesterLifecycle#1";


// Members are initialized in declaration order, and the order matters: the home must exist before
// the kit stores a record, stored_ needs kit_, and guard_ is observed from peer_.
class ProfileInstallation : public ::testing::Test {
protected:
    Json authorization(const std::string& profileId, const std::string& actorId) const {
        // Signs against stored_, the record as it was at set-up. After an install that record is
        // out of date, so a renewal has to be built from activeRequesterLifecycle() instead.
        return kit_.sign(kit_.fields(stored_, profileId, actorId, guard_));
    }

    testing::TemporaryHome home_;
    testing::ProfileAuthorizationKit kit_;
    Json stored_ = kit_.storeActiveRecord();
    PeerIdentity peer_ = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC);
    Json guard_ = *observedCallerGuard(peer_, "profile-1");
};

TEST_F(ProfileInstallation, VerifyingStoresNothingAndInstallingStoresTheProfile) {
    const Json first = authorization("profile-1", "actor-1");
    const RequesterProfileEnrollment answer = verifyRequesterProfileEnrollment(first, peer_);
    // The answer already holds the lifecycle as it would look after the install, while the next
    // check shows that the stored record is still the old one.
    EXPECT_EQ(answer.updatedLifecycle["approved_profiles"], Json::array({answer.profile}));
    EXPECT_EQ(activeRequesterLifecycle(), stored_);

    const Json profile = installApprovedRequesterProfile(first, peer_);
    EXPECT_EQ(profile, answer.profile);
    EXPECT_EQ(activeRequesterLifecycle()["approved_profiles"], Json::array({profile}));
}

TEST_F(ProfileInstallation, ASupersededAuthorizationReplayedWithinItsHourIsRefusedHoweverItsSignatureIsSpelled) {
    const Json first = authorization("profile-1", "actor-1");
    installApprovedRequesterProfile(first, peer_);
    EXPECT_EQ(testing::thrownError([&] { installApprovedRequesterProfile(first, peer_); }), kInstallationRefused);

    // A newer authorization for the same profile replaces the first in the record, so only the
    // process's memory of installed authorizations still knows the first one.
    const Json renewal = kit_.sign(kit_.fields(activeRequesterLifecycle(), "profile-1", "actor-1", guard_));
    // Had the renewal been refused, the record would still list the first profile and the replays
    // below would not test the memory.
    const Json renewed = installApprovedRequesterProfile(renewal, peer_);
    const Json afterRenewal = activeRequesterLifecycle();
    EXPECT_EQ(afterRenewal["approved_profiles"], Json::array({renewed}));

    // The signature is trimmed before it is decoded and ECDSA verifies (r, n-s) as well as (r, s):
    // each spelling still verifies, and each is the same signed authorization.
    const std::string signature = first["signature"].get<std::string>();
    const struct {
        const char* name;
        std::string signature;
    } spellings[] = {
        {"as received", signature},
        {"a blank after the signature", signature + " "},
        {"the other s", testing::ProfileAuthorizationKit::withTheOtherS(signature)},
    };
    for (const auto& spelling : spellings) {
        Json replayed = first;
        replayed["signature"] = spelling.signature;
        // An empty string means nothing was thrown. Checking against stored_, the record from
        // before any install, shows that this spelling verifies by itself, so the refusals that
        // follow cannot be blamed on a bad signature.
        ASSERT_EQ(testing::thrownError([&] { verifiedRequesterProfileAuthorization(replayed, stored_, guard_); }), "")
            << spelling.name;
        EXPECT_EQ(testing::thrownError([&] { verifyRequesterProfileEnrollment(replayed, peer_); }), kInstallationRefused)
            << spelling.name;
        EXPECT_EQ(testing::thrownError([&] { installApprovedRequesterProfile(replayed, peer_); }), kInstallationRefused)
            << spelling.name;
    }
    EXPECT_EQ(activeRequesterLifecycle(), afterRenewal);
}

TEST_F(ProfileInstallation, ACallerTheGuardDoesNotAdmitInstallsNothing) {
    Json otherGuard = guard_;
    // The guard is changed before signing, so the signature is good and only the mismatch with the
    // guard observed for peer_ remains.
    otherGuard["stable_executable_inode"] = 1;
    const Json foreign = kit_.sign(kit_.fields(stored_, "profile-1", "actor-1", otherGuard));
    EXPECT_EQ(testing::thrownError([&] { installApprovedRequesterProfile(foreign, peer_); }), kInstallationRefused);
    Json noGuard = kit_.fields(stored_, "profile-1", "actor-1", guard_);
    // A string where an object belongs, again signed after the change.
    noGuard["caller_guard"] = "guard";
    EXPECT_EQ(testing::thrownError([&] { installApprovedRequesterProfile(kit_.sign(noGuard), peer_); }), kInstallationRefused);
    PeerIdentity deadPeer = peer_;
    // The pid is changed in the peer and in its pin alike, so the refusal does not come from the
    // two disagreeing. The authorization itself is the one that installs in the first test.
    deadPeer.pid = 1;
    deadPeer.pin->pid = 1;
    EXPECT_EQ(testing::thrownError([&] { installApprovedRequesterProfile(authorization("profile-1", "actor-1"), deadPeer); }),
              kInstallationRefused);
    EXPECT_EQ(activeRequesterLifecycle(), stored_);
}

// Uses a bare home instead of the fixture, whose kit would store an active record.
TEST(ProfileInstallationWithoutCustody, NeedsAnActiveRecord) {
    testing::TemporaryHome home;
    const PeerIdentity peer = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC);
    EXPECT_EQ(testing::thrownError([&] { installApprovedRequesterProfile(Json::object(), peer); }), kInstallationRefused);
    EXPECT_EQ(testing::thrownError([&] { verifyRequesterProfileEnrollment(Json::object(), peer); }), kInstallationRefused);
}

TEST_F(ProfileInstallation, AConcurrentLifecycleWriteIsKept) {
    const Json first = authorization("profile-1", "actor-1");
    // The test holds the write lock, so the install has read the record and waits to store it.
    std::optional<files::ExclusiveFileLock> writeLock(std::in_place, requesterLifecycleWriteLockPath());
    ASSERT_TRUE(writeLock->held());
    std::optional<Json> installed;
    std::string installError;
    std::thread installer([&] {
        // The error is caught inside the thread, since an exception leaving a thread function ends
        // the process. Both results are read only after join().
        installError = testing::thrownError([&] { installed = installApprovedRequesterProfile(first, peer_); });
    });
    // Without this wait the other write could land before the install reads the record, and the
    // two would not overlap.
    ASSERT_TRUE(testing::eventually(testing::thisProcessWaitsForALock));

    // Another writer changes the record meanwhile (under the write lock the test holds).
    Json changed = loadRequesterLifecycleRecordUnlocked(nullptr);
    changed["consumed_action_authorizations"].push_back("action-authorization-1");
    storeRequesterLifecycleRecordLocked(changed, nullptr, std::nullopt);
    // Must come before join(): the installer is waiting for this lock and could not finish while
    // the test holds it.
    writeLock.reset();
    installer.join();

    ASSERT_EQ(installError, "");
    const Json after = activeRequesterLifecycle();
    EXPECT_EQ(after["consumed_action_authorizations"], Json::array({"action-authorization-1"}));
    // Both changes are present, so the install has to add its profile to the record as it stands
    // once the lock is free, not write back the copy it read earlier.
    EXPECT_EQ(after["approved_profiles"], Json::array({*installed}));
}

TEST(InstalledAuthorizations, RememberEachUntilItExpires) {
    RequesterInstalledAuthorizations installed;
    const InstalledAuthorizationKey a{"nonce-a", "operation-1"};
    const InstalledAuthorizationKey b{"nonce-b", "operation-1"};
    installed.insert(a, 2000, 1000);
    // Expires at 1000, the very time it is looked up below, so it already counts as forgotten. The
    // expiry is exclusive: a is known at 1999 and gone at 2000.
    installed.insert(b, 1000, 1000);
    EXPECT_TRUE(installed.contains(a, 1999));
    // Both parts of the key count: the same nonce with another operation is a different
    // authorization.
    EXPECT_FALSE(installed.contains(InstalledAuthorizationKey{"nonce-a", "operation-2"}, 1999));
    EXPECT_FALSE(installed.contains(b, 1000));
    EXPECT_FALSE(installed.contains(a, 2000));
}

}  // namespace
}  // namespace corvane
