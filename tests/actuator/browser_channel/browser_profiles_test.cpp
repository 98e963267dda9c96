/*
 * Checks how the browser actuator finds the approved profile of its own browser in the lifecycle
 * record, and how it rebinds that profile after an extension or worker update. The fixture builds
 * a matching profile; the tests alter chosen fields, store the list or pass it in directly, and
 * compare profile, record and log with what they expect. The lookup accepts exactly one exact
 * match, while the refresh looks for exactly one outdated candidate and writes it back to the
 * stored record.
 */
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/foundation/lifecycle_store_internal.hpp"
#include "platform/files/exclusive_file_lock.hpp"
#include "tests/actuator/browser_channel/browser_service_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_lock_wait.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

constexpr const char* kRefused = "CorvaneRequesterLifecycle#1";


class BrowserProfiles : public testing::BrowserServiceTest {
protected:
    // The base fixture has already copied the worker to workerPath, which the identity needs
    // because it hashes that file. The older runtime differs only in the two extension hashes, so
    // a profile bound to it looks like one approved before an extension update.
    BrowserProfiles() {
        actuator = localActuator();
        identity = actuator->browserProfileIdentity();
        RequesterBrowserExtensionAdmission older = admission;
        older.extensionTreeSHA256 = std::string(64, 'e');
        older.extensionManifestSHA256 = std::string(64, 'f');
        olderRuntime = older.authorizationScope();
    }

    // An approved browser profile of this browser's worker, bound to `runtime`.
    Json profile(const Json& runtime, const std::string& actor = "actor-1") const {
        // Apart from the two arguments, the content comes from the running process, the identity
        // and the admission, so equal arguments give equal JSON. The tests rely on this when they
        // compare whole profiles after a rebind.
        return Json{{"status", "active"},
                    {"client_profile_id", identity.profileID},
                    {"local_channel_actor_id", actor},
                    {"requester_app_principal_id", actor},
                    {"caller_guard",
                     Json{{"local_uid", static_cast<std::int64_t>(geteuid())},
                          {"platform", "macos"},
                          {"stable_executable_kind", "executable"},
                          {"requester_profile_id", identity.profileID},
                          {"stable_executable_realpath", workerPath}}},
                    {"browser_binding",
                     Json{{"expected_origin", origin()},
                          {"extension_id", admission.extensionID},
                          {"browser_runtime", runtime},
                          {"runtime_digest", record["requester_runtime_digest"]},
                          {"worker_sha256", identity.workerSHA256}}}};
    }

    // Stores the record holding these approved profiles; gives it.
    Json storeProfiles(const Json& profiles) {
        // Only the approved profiles are replaced; the rest of the active record is carried over.
        // The result is the copy handed to the store, which a test can later pass on as an
        // outdated reading.
        Json changed = activeRequesterLifecycle();
        changed["approved_profiles"] = profiles;
        storeRequesterLifecycleRecordAtomically(changed);
        return changed;
    }

    // Equal values before and after a call mean that the call stored nothing.
    static std::int64_t generation() { return requesterLifecycleWriteExpectation().generation; }

    std::shared_ptr<CorvaneBrowserActuator> actuator;
    RequesterBrowserProfileIdentity identity;
    Json olderRuntime;
    // Has another profile id and neither guard nor browser binding, so a search must pass over it
    // and a rebind must leave it unchanged and in its place.
    const Json otherApp{{"status", "active"}, {"client_profile_id", "agent-1"}, {"local_channel_actor_id", "actor-9"}};
};

// The id is "browser_" and the first 20 hex digits of the scope's hash, 28 characters in all. It
// comes from the stable scope rather than the full authorization scope, which changes with the
// extension's files.
TEST_F(BrowserProfiles, TheIdentityNamesTheStableScopeAndHashesTheRunningWorker) {
    EXPECT_EQ(identity.profileID, "browser_" + sha256Hex(canonicalJSONData(admission.stableApprovalScope())).substr(0, 20));
    EXPECT_EQ(identity.workerSHA256, sha256Hex(testing::readFileBytes(workerPath)));

    // An extension update keeps the id.
    RequesterBrowserExtensionAdmission updated = admission;
    updated.extensionTreeSHA256 = std::string(64, 'e');
    PeerIdentity peer = actuator->peer();
    CorvaneBrowserActuator after(configPath, peer, updated, gate.gate());
    EXPECT_EQ(after.browserProfileIdentity().profileID, identity.profileID);

    // No readable worker: refused before the record is read.
    for (const Json& path : {Json(nullptr), Json("  "), Json(workerDirectory + "/gone")}) {
        SCOPED_TRACE(path.dump());
        testing::LogCapture log;
        PeerIdentity without = peer;
        without.executablePath = path.is_null() ? "" : path.get<std::string>();
        CorvaneBrowserActuator blind(configPath, without, admission, gate.gate());
        EXPECT_EQ(testing::thrownError([&] { blind.ensureApprovedBrowserProfile(); }), kRefused);
        // The file reader may name its own failed check first.
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back(), "stage=browser_not_admitted check=profile_worker_path_unreadable");
    }
}

// The rebind must change the runtime of the second entry and nothing else, leaving the list's
// order as it was. It is a local write: the core receives no request and nothing is logged.
TEST_F(BrowserProfiles, AnExtensionUpdateRebindsTheProfileInPlaceAndARestartChangesNothing) {
    storeProfiles(Json::array({otherApp, profile(olderRuntime)}));
    testing::LogCapture log;
    const RequesterApprovedBrowserProfile rebound = actuator->ensureApprovedBrowserProfile();
    EXPECT_EQ(rebound.profileID, identity.profileID);
    EXPECT_EQ(rebound.profile, profile(admission.authorizationScope()));
    const Json stored = activeRequesterLifecycle()["approved_profiles"];
    EXPECT_EQ(stored, Json::array({otherApp, profile(admission.authorizationScope())}));
    EXPECT_TRUE(core.journal().empty());
    EXPECT_TRUE(log.lines().empty());

    // The same browser restarted: another process, the same installation and extension.
    RequesterBrowserExtensionAdmission restarted = admission;
    restarted.browserPID += 100;
    // Five seconds in nanoseconds. Process id and start time must not count in the match, or a
    // browser restart would force another write of the record.
    restarted.browserStartEpochNanoseconds += 5'000'000'000;
    CorvaneBrowserActuator afterRestart(configPath, actuator->peer(), restarted, gate.gate());
    const std::int64_t before = generation();
    EXPECT_EQ(afterRestart.ensureApprovedBrowserProfile().profile, rebound.profile);
    EXPECT_EQ(generation(), before);
}

// Each case runs the exact lookup first and, where that finds nothing, the refresh. A different
// user, program, origin or browser rules a profile out, while an outdated runtime or worker hash
// is what the refresh replaces. The logged count is not the number of candidates: one active
// profile with the wrong guard gives 1, a revoked one gives 0.
TEST_F(BrowserProfiles, OnlyOneProfileOfThisWorkerAndBrowserMatchesOrIsRebound) {
    Json otherUser = profile(admission.authorizationScope());
    otherUser["caller_guard"]["local_uid"] = static_cast<std::int64_t>(geteuid()) + 1;
    Json otherProgram = profile(admission.authorizationScope());
    otherProgram["caller_guard"]["stable_executable_realpath"] = workerDirectory + "/corvane-requester-controller";
    Json revoked = profile(admission.authorizationScope());
    revoked["status"] = "revoked";
    Json otherOrigin = profile(admission.authorizationScope());
    otherOrigin["browser_binding"]["expected_origin"] = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
    Json otherWorker = profile(olderRuntime);
    otherWorker["browser_binding"]["worker_sha256"] = std::string(64, '0');
    Json otherBrowser = profile(olderRuntime);
    otherBrowser["browser_binding"]["browser_runtime"]["browser_identifier"] = "com.google.Chrome.beta";

    struct Case {
        const char* name;
        Json profiles;
        // Whether the lookup succeeds without a refresh. Two exact matches give false, since it
        // wants exactly one.
        bool exact;
        const char* refreshLog;  // none when the rebinding finds its one candidate
    };
    const std::vector<Case> cases{
        {"no profiles", Json::array(), false, "check=profile_refresh_no_candidate count=0"},
        {"guard of another user", Json::array({otherUser}), false, "check=profile_refresh_no_candidate count=1"},
        {"guard of another program", Json::array({otherProgram}), false, "check=profile_refresh_no_candidate count=1"},
        {"not active", Json::array({revoked}), false, "check=profile_refresh_no_candidate count=0"},
        {"another extension", Json::array({otherOrigin}), false, "check=profile_refresh_no_candidate count=1"},
        {"another browser", Json::array({otherBrowser}), false, "check=profile_refresh_no_candidate count=1"},
        {"two exact matches", Json::array({profile(admission.authorizationScope()), profile(admission.authorizationScope(), "actor-2")}),
         false, "check=profile_refresh_ambiguous count=2"},
        {"one exact match", Json::array({otherApp, profile(admission.authorizationScope())}), true, nullptr},
        {"a new worker build", Json::array({otherWorker}), false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json lifecycle = record;
        lifecycle["approved_profiles"] = c.profiles;
        EXPECT_EQ(actuator->approvedBrowserProfile(lifecycle, identity.profileID, identity.workerSHA256).has_value(),
                  c.exact);
        if (c.exact) continue;
        if (c.refreshLog) {
            testing::LogCapture log;
            EXPECT_FALSE(actuator->refreshedBrowserProfile(lifecycle, identity.profileID, identity.workerSHA256));
            EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("stage=browser_not_admitted ") + c.refreshLog});
        } else {
            storeProfiles(c.profiles);
            const std::optional<Json> rebound =
                actuator->refreshedBrowserProfile(activeRequesterLifecycle(), identity.profileID, identity.workerSHA256);
            ASSERT_TRUE(rebound.has_value());
            EXPECT_EQ(rebound->at("browser_binding"), profile(admission.authorizationScope())["browser_binding"]);
        }
    }
}

// The order is forced: the rebind reads the record and blocks on the lock, the test stores a newer
// record and only then lets go. Storing the earlier copy would wipe out both additions, so the
// rebind must apply its change to the record as it stands once it has the lock.
TEST_F(BrowserProfiles, ALifecycleWriteDuringARebindIsKept) {
    storeProfiles(Json::array({profile(olderRuntime)}));
    // The test holds the write lock, so the rebinding has read the record and waits to store it.
    std::optional<files::ExclusiveFileLock> writeLock(std::in_place, requesterLifecycleWriteLockPath());
    ASSERT_TRUE(writeLock->held());
    std::optional<RequesterApprovedBrowserProfile> rebound;
    std::string rebindError;
    // The thread fills rebound and rebindError, which are read only after the join, so they need
    // no lock of their own.
    std::thread rebinder([&] {
        rebindError = testing::thrownError([&] { rebound = actuator->ensureApprovedBrowserProfile(); });
    });
    ASSERT_TRUE(testing::eventually(testing::thisProcessWaitsForALock));

    // Another writer (a second browser's hello, a vault-pin advance) changes the record meanwhile.
    Json changed = loadRequesterLifecycleRecordUnlocked(nullptr);
    changed["approved_profiles"].push_back(otherApp);
    changed["consumed_action_authorizations"].push_back("action-authorization-1");
    // This thread holds the write lock already, hence the unlocked load and the locked store.
    storeRequesterLifecycleRecordLocked(changed, nullptr, std::nullopt);
    // The lock has to go before the join: the rebinder is waiting for it, and joining first would
    // never return.
    writeLock.reset();
    rebinder.join();

    ASSERT_EQ(rebindError, "");
    const Json after = activeRequesterLifecycle();
    EXPECT_EQ(after["consumed_action_authorizations"], Json::array({"action-authorization-1"}));
    EXPECT_EQ(after["approved_profiles"], Json::array({profile(admission.authorizationScope()), otherApp}));
    EXPECT_EQ(rebound->profile, profile(admission.authorizationScope()));
}

// The refresh gets an outdated record that still holds a candidate, while the stored one has it
// revoked. The stored record decides: the count is 0, nothing is thrown and no value comes back,
// so a caller can go on to enroll the browser.
TEST_F(BrowserProfiles, ACandidateGoneBeforeTheRebindLeavesTheEnrollmentToFollow) {
    // The hello read the record while the old profile was there; it has been revoked since.
    const Json read = storeProfiles(Json::array({otherApp, profile(olderRuntime)}));
    Json revoked = profile(olderRuntime);
    revoked["status"] = "revoked";
    storeProfiles(Json::array({otherApp, revoked}));
    // Taken after both stores, so that only a write by the refresh could move it.
    const std::int64_t before = generation();

    testing::LogCapture log;
    std::optional<Json> rebound;
    EXPECT_EQ(testing::thrownError([&] {
                  rebound = actuator->refreshedBrowserProfile(read, identity.profileID, identity.workerSHA256);
              }),
              "");
    EXPECT_FALSE(rebound.has_value());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"stage=browser_not_admitted check=profile_refresh_no_candidate count=0"});
    EXPECT_EQ(generation(), before) << "nothing is stored";
}

}  // namespace
}  // namespace corvane
