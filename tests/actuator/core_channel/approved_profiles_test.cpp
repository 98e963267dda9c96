#include <unistd.h>

#include <gtest/gtest.h>

#include "actuator/core_channel/approved_profiles.hpp"
#include "actuator/core_channel/caller_chain.hpp"
#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "tests/support/profile_authorization_kit.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

// Actor and principal get the same value, so a test of the fallback to the principal has to set
// them apart itself.
Json profile(const std::string& id, const std::string& actor, const std::string& status = "active") {
    return Json{{"client_profile_id", id},
                {"local_channel_actor_id", actor},
                {"requester_app_principal_id", actor},
                {"status", status},
                {"caller_guard", Json::object()}};
}

TEST(RequesterActorId, FallsBackToThePrincipal) {
    EXPECT_EQ(requesterActorId(Json{{"local_channel_actor_id", " actor-1 "}, {"requester_app_principal_id", "p"}}), "actor-1");
    // An actor id that is blank after trimming counts as absent, and the principal is trimmed too.
    EXPECT_EQ(requesterActorId(Json{{"local_channel_actor_id", " "}, {"requester_app_principal_id", " p "}}), "p");
    // A number is not converted to text: the result is empty and nothing is thrown.
    EXPECT_EQ(requesterActorId(Json{{"local_channel_actor_id", 5}}), "");
}

TEST(ExactApprovedRequesterProfile, OnlyASingleActiveMatchIsTheAnswer) {
    auto admitAll = [](const Json&) { return true; };
    // A profile without the "admits" member passes, so only refusedGuard is turned away.
    auto marked = [](const Json& p) { return p.value("admits", true); };
    // The actor id is empty here, so the profile can be found only through its principal.
    Json byPrincipal = profile("profile-1", "");
    byPrincipal["requester_app_principal_id"] = "actor-1";
    // The status is compared trimmed, yet the profile comes back with its spaces, as its expected
    // value shows.
    Json spacedStatus = profile("profile-1", "actor-1", " active ");
    Json refusedGuard = profile("profile-1", "actor-1");
    refusedGuard["admits"] = false;
    const struct {
        const char* name;
        Json profiles;
        std::function<bool(const Json&)> guardMatches;
        std::optional<Json> expected;
    } cases[] = {
        {"one match", Json::array({profile("profile-1", "actor-1")}), admitAll, profile("profile-1", "actor-1")},
        {"two matches", Json::array({profile("profile-1", "actor-1"), profile("profile-1", "actor-1")}), admitAll, std::nullopt},
        {"inactive beside an active one", Json::array({profile("profile-1", "actor-1", "revoked"), profile("profile-1", "actor-1")}),
         admitAll, profile("profile-1", "actor-1")},
        {"found by its principal", Json::array({byPrincipal}), admitAll, byPrincipal},
        {"status surrounded by spaces", Json::array({spacedStatus}), admitAll, spacedStatus},
        {"another profile", Json::array({profile("profile-2", "actor-1")}), admitAll, std::nullopt},
        {"another actor", Json::array({profile("profile-1", "actor-2")}), admitAll, std::nullopt},
        {"guard refuses one of two", Json::array({refusedGuard, profile("profile-1", "actor-1")}), marked,
         profile("profile-1", "actor-1")},
        {"not a list", profile("profile-1", "actor-1"), admitAll, std::nullopt},
    };
    for (const auto& item : cases) {
        // Two identical matches are not merged into one; they give no answer. The guard check
        // comes before that count: of the refused and the admitted profile only one remains, and
        // it is returned. A bare profile object in place of the list gives no answer either.
        EXPECT_EQ(exactApprovedRequesterProfile(item.profiles, "profile-1", "actor-1", item.guardMatches), item.expected)
            << item.name;
    }
    // Hints are compared as passed, and the guard check runs only for profiles that named them.
    int guardChecks = 0;
    // Admits whatever it is given while counting the calls, as the incremented count is above 0.
    auto counting = [&](const Json&) { return ++guardChecks > 0; };
    // The leading space in the requested id is not trimmed, so it differs from "profile-1".
    EXPECT_EQ(exactApprovedRequesterProfile(Json::array({profile("profile-1", "actor-1")}), " profile-1", "actor-1", counting),
              std::nullopt);
    // The revoked profile has the right ids and the active one has the wrong ids, so neither gets
    // as far as the guard check.
    EXPECT_EQ(exactApprovedRequesterProfile(Json::array({profile("profile-1", "actor-1", "revoked"), profile("x", "y")}),
                                            "profile-1", "actor-1", counting),
              std::nullopt);
    EXPECT_EQ(guardChecks, 0);
}

// This test process, seen as a peer: its own caller guard.
class ProfileGuards : public ::testing::Test {
protected:
    // Must stay declared before guard_, whose initializer reads it.
    PeerIdentity peer_ = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC);
    // The profile id becomes part of the guard, which is why the tests below use "profile-1" for
    // the profiles that should match.
    Json guard_ = *observedCallerGuard(peer_, "profile-1");
};

TEST_F(ProfileGuards, TheProfileGuardMustAdmitThePeer) {
    Json approved = profile("profile-1", "actor-1");
    approved["caller_guard"] = guard_;
    EXPECT_TRUE(callerGuardMatches(approved, peer_));

    Json otherInode = approved;
    // Everything else in the guard still fits this process, so a different inode alone is enough
    // to refuse.
    otherInode["caller_guard"]["stable_executable_inode"] = 1;
    EXPECT_FALSE(callerGuardMatches(otherInode, peer_));
    // The pending guard stands in only when asked for.
    otherInode["pending_caller_guard"] = guard_;
    EXPECT_FALSE(callerGuardMatches(otherInode, peer_));
    // The fourth argument lets the pending guard count; the call before it shows that its mere
    // presence does not.
    EXPECT_TRUE(callerGuardMatches(otherInode, peer_, false, true));

    Json notAnObject = approved;
    // The same guard as serialized text is refused, not parsed.
    notAnObject["caller_guard"] = guard_.dump();
    EXPECT_FALSE(callerGuardMatches(notAnObject, peer_));
    Json otherProfile = approved;
    // The guard still records "profile-1", so it does not carry over to a profile with another id.
    otherProfile["client_profile_id"] = "profile-2";
    EXPECT_FALSE(callerGuardMatches(otherProfile, peer_));
}

TEST_F(ProfileGuards, TheNativeLookupReadsTheActiveRecord) {
    testing::TemporaryHome home;
    // Nothing has been stored in this new home yet, and the lookup answers with no profile instead
    // of throwing.
    EXPECT_EQ(nativeApprovedRequesterProfile(peer_, "profile-1", "actor-1"), std::nullopt);

    testing::ProfileAuthorizationKit kit;
    Json record = kit.activeRecord();
    Json approved = profile("profile-1", "actor-1");
    approved["caller_guard"] = guard_;
    // Same ids and status as the approved profile, but a guard that does not fit this process. It
    // is listed first, so taking the first match by ids would return the wrong profile.
    Json impostor = profile("profile-1", "actor-1");
    impostor["caller_guard"] = guard_;
    impostor["caller_guard"]["stable_executable_inode"] = 1;
    record["approved_profiles"] = Json::array({impostor, approved});
    storeRequesterLifecycleRecordAtomically(record);
    EXPECT_EQ(nativeApprovedRequesterProfile(peer_, "profile-1", "actor-1"), approved);
    EXPECT_EQ(nativeApprovedRequesterProfile(peer_, "profile-1", "actor-2"), std::nullopt);

    // Both entries admit the peer, so the lookup cannot name a single one and returns none, though
    // they are equal.
    record["approved_profiles"] = Json::array({approved, approved});
    storeRequesterLifecycleRecordAtomically(record);
    EXPECT_EQ(nativeApprovedRequesterProfile(peer_, "profile-1", "actor-1"), std::nullopt);
}

TEST(BrowserCompanionGuardAdmits, ComparesNamesOfTheWorkerProgram) {
    testing::TemporaryDirectory directory;
    // The directory is resolved first, so the path contains no links of its own and the only link
    // involved is the one made below.
    const std::string worker = resolvedFilePath(directory.path()) + "/corvane-requester-browser-worker";
    testing::writeTextFile(worker, "worker", 0700);
    // The link has a name unlike the worker's, so it can be admitted only if the path is resolved
    // before names are compared.
    const std::string link = directory.file("Worker-Link");
    ASSERT_EQ(::symlink(worker.c_str(), link.c_str()), 0);
    const std::int64_t uid = geteuid();
    // The guard's path lies in another directory and uses capitals, yet the unchanged case is
    // admitted: only the file name counts, without regard to letter case. The guard names no inode
    // or digest, and none is needed here.
    const Json approved{{"client_profile_id", "profile-1"},
                        {"caller_guard",
                         {{"local_uid", uid},
                          {"platform", "macos"},
                          {"stable_executable_kind", "executable"},
                          {"requester_profile_id", "profile-1"},
                          {"stable_executable_realpath", "/opt/Corvane/Corvane-Requester-Browser-Worker"}}}};
    // The fields not named keep their defaults, so admission here rests on the uid and the path
    // alone.
    const PeerIdentity peer{.uid = static_cast<std::uint32_t>(uid), .executablePath = worker};
    const struct {
        const char* name;
        // Each refused case alters one thing in an otherwise admitted pair, so its result points
        // to a single condition.
        std::function<void(Json& profile, PeerIdentity& peer)> change;
        bool admitted;
    } cases[] = {
        {"the worker", [](Json&, PeerIdentity&) {}, true},
        {"the worker through a link", [&](Json&, PeerIdentity& p) { p.executablePath = link; }, true},
        {"guard without uid", [](Json& f, PeerIdentity&) { f["caller_guard"].erase("local_uid"); }, false},
        {"another uid", [](Json&, PeerIdentity& p) { p.uid += 1; }, false},
        {"another platform", [](Json& f, PeerIdentity&) { f["caller_guard"]["platform"] = "linux"; }, false},
        {"another kind", [](Json& f, PeerIdentity&) { f["caller_guard"]["stable_executable_kind"] = "bundle"; }, false},
        {"guard of another profile", [](Json& f, PeerIdentity&) { f["caller_guard"]["requester_profile_id"] = "profile-2"; }, false},
        {"guard of another program", [](Json& f, PeerIdentity&) { f["caller_guard"]["stable_executable_realpath"] = "/opt/agent"; }, false},
        {"peer is another program", [](Json&, PeerIdentity& p) { p.executablePath = "/usr/bin/true"; }, false},
        {"peer without a path", [](Json&, PeerIdentity& p) { p.executablePath.clear(); }, false},
        {"guard not an object", [](Json& f, PeerIdentity&) { f["caller_guard"] = "guard"; }, false},
    };
    for (const auto& item : cases) {
        // Both inputs are copied anew, since a case may change either of them.
        Json changedProfile = approved;
        PeerIdentity changedPeer = peer;
        item.change(changedProfile, changedPeer);
        EXPECT_EQ(browserCompanionGuardAdmits(changedProfile, changedPeer), item.admitted) << item.name;
    }
}

}  // namespace
}  // namespace corvane
