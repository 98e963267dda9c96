/*
 * Checks how a setup artifact is admitted on a Mac: by a verified admin app among the caller's
 * ancestors, or by a prompt to the device owner. A fake process table supplies the ancestor search
 * with its probe, so chains and code identities are plain data that tests edit before searching;
 * one test runs the system probe on a real child process instead. The last fixture adds a manual
 * clock and scripted owner answers, which must be queued before the call that prompts.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "actuator/custody/setup_artifact.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "platform/clock/clock.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/local_auth/scripted_authenticator.hpp"
#include "tests/support/enrollment_bootstrap_kit.hpp"
#include "tests/support/spawned_process.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownError;

TEST(MacAdminIdentifier, FixedIdentifiersAlwaysAndDevelopmentSuffixesOnlyOnDevelopmentBuilds) {
    const std::string dev = "app.corvane.requester.actuator.dev";
    const std::string release = "app.corvane.requester.actuator";
    struct Case {
        std::string candidate;
        bool onDevelopment;
        bool onRelease;
    };
    // A development suffix is a single label of lower-case letters, digits and hyphens that does
    // not start with a hyphen: "dev-2" and "0" pass, while an empty label, "-x", "Dev", "a.b" and
    // a name with non-ASCII bytes fail even on a development build.
    const std::vector<Case> cases{
        {"app.corvane.macadmin.local", true, true},
        {"app.corvane.macadmin.app", true, true},
        {"app.corvane.macadmin.local.dev-2", true, false},
        {"app.corvane.macadmin.local.0", true, false},
        {"app.corvane.macadmin.local.", false, false},
        {"app.corvane.macadmin.local.-x", false, false},
        {"app.corvane.macadmin.local.Dev", false, false},
        {"app.corvane.macadmin.local.a.b", false, false},
        {"app.corvane.macadmin.local.caf\xC3\xA9", false, false},
        {"app.corvane.macadmin.apps", false, false},
        {"app.corvane.macadmin.localx", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        // The second argument is the running actuator's own identifier and the third the one that
        // marks a development build. Suffixes are allowed only when the two are equal.
        EXPECT_EQ(corvaneAllowsMacAdminIdentifier(c.candidate, dev, dev), c.onDevelopment) << c.candidate;
        EXPECT_EQ(corvaneAllowsMacAdminIdentifier(c.candidate, release, dev), c.onRelease) << c.candidate;
    }
}

// A process table of its own: pid → (parent, path, running identity, file identity).
struct FakeProcess {
    // No parent ends the chain at this process. An identity left empty stands for a process or
    // file whose code signature gives none.
    std::optional<std::int32_t> parent;
    std::optional<Json> running;
    std::optional<Json> file;
};

// Serves the search from a map. The probe's closures capture this object, so it must outlive the
// probe, and edits to the table are seen at the next search.
class FakeProcessTable {
public:
    std::map<std::int32_t, FakeProcess> processes;
    std::int32_t self = 500;
    // Filled in the order in which the search takes snapshots. It grows across searches, so a test
    // that compares it a second time has to clear it first.
    std::vector<std::int32_t> examined;
    bool stillSame = true;

    MacAdminAncestorProbe probe() {
        return MacAdminAncestorProbe{
            [this](std::int32_t pid) { return find(pid) ? find(pid)->running : std::nullopt; },
            [this](std::int32_t, const std::string& path) -> std::optional<Json> {
                // The path carries the pid: "/proc-table/100" leads to the file identity of
                // process 100. The lookup goes by the path alone and ignores the pid argument, so
                // the search must pass on the path that the snapshot gave it.
                const std::string prefix = "/proc-table/";
                if (!path.starts_with(prefix)) return std::nullopt;
                std::int32_t pid = std::stoi(path.substr(prefix.size()));
                return find(pid) ? find(pid)->file : std::nullopt;
            },
            [this](std::int32_t pid) {
                examined.push_back(pid);
                // A pid outside the table gives a snapshot with no parent and an empty path, which
                // ends the search.
                ProcessSnapshot snapshot;
                if (const FakeProcess* process = find(pid)) {
                    snapshot.parentPid = process->parent;
                    snapshot.path = "/proc-table/" + std::to_string(pid);
                }
                return snapshot;
            },
            [this] { return self; },
            [] { return 400; },
            [this] { return stillSame; },
        };
    }

private:
    // The pointer refers into the map, so it is used at once and not kept across changes to the
    // table.
    const FakeProcess* find(std::int32_t pid) const {
        auto it = processes.find(pid);
        return it == processes.end() ? nullptr : &it->second;
    }
};

Json running(const std::string& identifier, std::string team = std::string(corvaneRequesterTeamIdentifier),
             std::string cdhash = std::string(40, 'c')) {
    return Json{{"verified", true}, {"identifier", identifier}, {"team_identifier", team}, {"cdhash", cdhash}};
}

Json onDisk(const std::string& identifier, std::string team = std::string(corvaneRequesterTeamIdentifier),
            std::string requirement = {}) {
    // An empty requirement is replaced by one that fits the identifier and team given, with the
    // anchor. A test that wants a bad requirement therefore has to spell it out.
    if (requirement.empty()) {
        requirement = "anchor apple generic and identifier \"" + identifier +
                      "\" and certificate leaf[subject.OU] = \"" + team + "\"";
    }
    return Json{{"verified", true}, {"identifier", identifier}, {"team_identifier", team},
                {"designated_requirement", requirement}};
}

class MacAdminAncestor : public ::testing::Test {
protected:
    void SetUp() override {
        // The search reads the actuator's own identity to decide whether development identifiers
        // count, so this entry is needed although it is not in the chain.
        table.processes[table.self] = {1, running("app.corvane.requester.actuator"), std::nullopt};
        // lifecycle client 300 ← shell 200 ← admin app 100 ← launchd 1
        table.processes[300] = {200, running("app.corvane.requester.controller"), onDisk("app.corvane.requester.controller")};
        // The shell has no identity at all, which shows that an unverified link is passed over and
        // does not stop the search.
        table.processes[200] = {100, std::nullopt, std::nullopt};
        table.processes[100] = {1, running("app.corvane.macadmin.app"), onDisk("app.corvane.macadmin.app")};
    }
    bool search() { return hasVerifiedMacAdminAncestor(300, table.probe()); }

    FakeProcessTable table;
};

TEST_F(MacAdminAncestor, FindsTheAdminAppUpTheChain) {
    EXPECT_TRUE(search());
    // The search starts with the given process itself and stops at the match: launchd is not
    // examined.
    EXPECT_EQ(table.examined, (std::vector<std::int32_t>{300, 200, 100}));
}

TEST_F(MacAdminAncestor, AnAdminAppFoundAfterAProcessOfTheChainChangedCountsForNothing) {
    // A process read during the search is no longer the one pinned (it ended, or runs another
    // program now): what was read through its pid may describe another process.
    table.stillSame = false;
    EXPECT_FALSE(search());
}

TEST(MacAdminAncestorProbe, TheProductionProbeAnswersOnlyForTheProcessesItPinned) {
    // cat waits for input, so the child stays alive until finish() is called.
    testing::SpawnedProcess child("/bin/cat", {"cat"});
    const process::ProcessPin pin = process::PinnedProcess::pin(child.pid()).value().pinValue();
    MacAdminAncestorProbe probe = MacAdminAncestorProbe::system(pin);
    EXPECT_EQ(probe.parentPid(), child.pid());
    // The child's parent is pinned through its pidfd when the child is read.
    EXPECT_EQ(probe.snapshot(child.pid()).parentPid, getpid());
    EXPECT_EQ(probe.snapshot(getpid()).path, processPath(getpid()));
    // Pid 1 exists but was not reached through the chain, so the probe tells nothing about it.
    EXPECT_TRUE(probe.snapshot(1).path.empty());
    EXPECT_TRUE(probe.stillSame());
    // A file that is not the one the process runs has no identity for it.
    EXPECT_EQ(probe.fileIdentity(child.pid(), processPath(getpid())), std::nullopt);
    child.finish();
    EXPECT_FALSE(probe.stillSame());
    // A pin the pid no longer fits pins nothing.
    EXPECT_TRUE(MacAdminAncestorProbe::system(pin).snapshot(pin.pid).path.empty());
}

TEST_F(MacAdminAncestor, AnAdminAppWhoseFileOrCodeDoesNotHoldUpIsNoCandidate) {
    // Each entry spoils one side of a matching pair. The running code must have the right team and
    // a cdhash, and the file must agree in identifier and team and have an anchored requirement
    // for that same identifier.
    const std::vector<std::pair<const char*, FakeProcess>> impostors{
        {"file of another identifier", {1, running("app.corvane.macadmin.app"), onDisk("app.corvane.macadmin.local")}},
        {"file of another team", {1, running("app.corvane.macadmin.app"), onDisk("app.corvane.macadmin.app", "OTHERTEAM1")}},
        {"requirement without the anchor",
         {1, running("app.corvane.macadmin.app"),
          onDisk("app.corvane.macadmin.app", std::string(corvaneRequesterTeamIdentifier), "identifier \"app.corvane.macadmin.app\"")}},
        {"requirement for another identifier",
         {1, running("app.corvane.macadmin.app"),
          onDisk("app.corvane.macadmin.app", std::string(corvaneRequesterTeamIdentifier),
                 "anchor apple generic and identifier \"app.corvane.macadmin.local\"")}},
        {"running without a cdhash",
         {1, running("app.corvane.macadmin.app", std::string(corvaneRequesterTeamIdentifier), ""), onDisk("app.corvane.macadmin.app")}},
        {"running under another team", {1, running("app.corvane.macadmin.app", "OTHERTEAM1"), onDisk("app.corvane.macadmin.app")}},
        {"no file identity", {1, running("app.corvane.macadmin.app"), std::nullopt}},
    };
    for (const auto& [name, impostor] : impostors) {
        table.processes[100] = impostor;
        EXPECT_FALSE(search()) << name;
    }
    // The search goes on past an impostor to a real admin app above it.
    table.processes[100].parent = 50;
    table.processes[50] = {1, running("app.corvane.macadmin.local"), onDisk("app.corvane.macadmin.local")};
    EXPECT_TRUE(search());
}

TEST_F(MacAdminAncestor, DevelopmentIdentifiersCountOnlyForADevelopmentActuator) {
    table.processes[100] = {1, running("app.corvane.macadmin.local.dev-2"), onDisk("app.corvane.macadmin.local.dev-2")};
    // SetUp gave the actuator its release identifier, so the suffix is refused although the admin
    // app's signature is in order.
    EXPECT_FALSE(search());
    table.processes[table.self].running = running("app.corvane.requester.actuator.dev");
    EXPECT_TRUE(search());
    // The development identifier under another team does not make the actuator a development
    // build, so the same admin app no longer counts.
    table.processes[table.self].running = running("app.corvane.requester.actuator.dev", "OTHERTEAM1");
    EXPECT_FALSE(search());
}

TEST_F(MacAdminAncestor, LoopsAndTheRootEndTheSearch) {
    // Closes a loop from 100 back to 300. The search must notice that it has been there, since
    // each pid is examined just once below.
    table.processes[100] = {300, std::nullopt, std::nullopt};
    EXPECT_FALSE(search());
    EXPECT_EQ(table.examined, (std::vector<std::int32_t>{300, 200, 100}));
    table.examined.clear();
    table.processes[100] = {std::nullopt, std::nullopt, std::nullopt};
    EXPECT_FALSE(search());
    // Starting at launchd or at pid 0 finds nothing.
    EXPECT_FALSE(hasVerifiedMacAdminAncestor(1, table.probe()));
    EXPECT_FALSE(hasVerifiedMacAdminAncestor(0, table.probe()));
    // The default start is the actuator's parent.
    table.processes[400] = table.processes[300];
    table.processes[100] = {1, running("app.corvane.macadmin.app"), onDisk("app.corvane.macadmin.app")};
    EXPECT_TRUE(hasVerifiedMacAdminAncestor(std::nullopt, table.probe()));
}

class SetupArtifactCheck : public MacAdminAncestor {
protected:
    void SetUp() override {
        MacAdminAncestor::SetUp();
        // Installed before a test builds its kit, so that the invitation's times and the later
        // window checks use the same clock.
        installClock(clock);
    }
    // Detaches the clock so that it does not carry over into tests that follow.
    void TearDown() override { installClock(nullptr); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    local_auth::ScopedScriptedDeviceOwner owner;
};

TEST_F(SetupArtifactCheck, ThisMachineNeedsTheAdminAncestorAndNoPrompt) {
    testing::EnrollmentBootstrapKit kit("this_machine");
    std::string artifact = kit.text();
    EXPECT_EQ(useVerifyBootstrap(artifact, 300, table.probe()), kit.invitation);
    EXPECT_EQ(verifyThisMachineSetupArtifact(artifact, 300, table.probe()).invitation, kit.invitation);
    // The shell still names 100 as its parent, but that process is no longer in the table, so the
    // chain ends without an admin app. Both entry points refuse, each with its own error domain.
    table.processes.erase(100);
    EXPECT_EQ(thrownError([&] { useVerifyBootstrap(artifact, 300, table.probe()); }), "CorvaneExactUse#4");
    EXPECT_EQ(thrownError([&] { verifyThisMachineSetupArtifact(artifact, 300, table.probe()); }),
              "CorvaneRequesterLifecycle#1");
    // Without a given client the search starts at pid 400, which has no entry here.
    EXPECT_EQ(thrownError([&] { verifyThisMachineSetupArtifact(artifact, std::nullopt, table.probe()); }),
              "CorvaneRequesterLifecycle#1");
    // A missing ancestor is a refusal and not a reason to ask the owner instead.
    EXPECT_TRUE(owner->promptedReasons().empty());
}

TEST_F(SetupArtifactCheck, AnyOtherModePromptsTheDeviceOwnerEvenUnderTheAdminApp) {
    testing::EnrollmentBootstrapKit kit("another_machine");
    std::string artifact = kit.text();
    // One answer for each of the two calls: an approval covers a single use and is not remembered
    // for the next.
    owner->push(local_auth::ScriptedOwnerAnswer::approve);
    owner->push(local_auth::ScriptedOwnerAnswer::approve);
    EXPECT_EQ(useVerifyBootstrap(artifact, 300, table.probe()), kit.invitation);
    EXPECT_EQ(verifyThisMachineSetupArtifact(artifact, 300, table.probe()).invitation, kit.invitation);
    EXPECT_EQ(owner->promptedReasons(),
              (std::vector<std::string>{"Set up this Mac as a Corvane requester", "Set up this Mac as a Corvane requester"}));
    owner->push(local_auth::ScriptedOwnerAnswer::cancel);
    // A cancelled prompt has code 4's neighbour, 5, so it can be told apart from a missing
    // ancestor.
    EXPECT_EQ(thrownError([&] { useVerifyBootstrap(artifact, 300, table.probe()); }), "CorvaneExactUse#5");
}

TEST_F(SetupArtifactCheck, TheWindowIsTestedAgainAtEachCall) {
    testing::EnrollmentBootstrapKit kit("this_machine");
    std::string artifact = kit.text();
    EXPECT_NO_THROW(useVerifyBootstrap(artifact, 300, table.probe()));
    // Moves on by the invitation's whole lifetime while the admin ancestor stays in place, so time
    // is the only thing that changed. The artifact that passed a moment ago is now refused, with
    // the enrollment error passed through and not the generic lifecycle one.
    clock->advanceMilliseconds(testing::EnrollmentBootstrapKit::kDefaultLifetimeMs);
    EXPECT_EQ(thrownError([&] { verifyThisMachineSetupArtifact(artifact, 300, table.probe()); }),
              "CorvaneRequesterEnrollment#2");
}

}  // namespace
}  // namespace corvane
