/*
 * Exercises the marker that ties requester custody to the build that stored it.
 * recordRequesterCustodyMarker writes a build's designated requirement to one JSON file, and
 * requesterCustodyLockedToPreviousBuild reads that file and judges a running process against it.
 * The fixture copies an idle program, signs the copy as a test asks and leaves the test to start
 * it, while the marker is either written by hand or recorded from a build. The two sides meet only
 * in the temporary home, so the marker has to be in place before the question is asked. The
 * closing test runs a signed probe program instead, so that a build answers about itself.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "actuator/foundation/custody_marker.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/spawned_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_pki.hpp"

namespace corvane {
namespace {

using testing::TestPki;

// Both the signing helper and the marker text default to this identifier. A lock needs the two to
// agree, so a case about another program passes a different one.
const char* const kActuator = "app.corvane.requester.actuator";

class CustodyMarkerTest : public ::testing::Test {
protected:
    // Returns the path of a fresh copy, so one test can hold several differently signed builds of
    // the same program side by side, told apart by name.
    std::string build(const std::string& name, const testing::TestSigningIdentity* identity,
                      const std::optional<std::string>& requirement = std::nullopt,
                      const std::string& identifier = kActuator) {
        const std::string path = programs_.file(name);
        testing::copyFile(CORVANE_TEST_IDLE_PATH, path);
        // An empty requirement still counts as given: build("ad-hoc", nullptr, "") is signed
        // without an identity, while build("unsigned", nullptr) skips signing altogether.
        if (identity != nullptr || requirement) {
            testing::signForTest(path, identifier, identity, requirement);
        }
        return path;
    }

    // Pastes its arguments in unescaped, so quotes inside a requirement must arrive already
    // escaped for JSON. The version goes in without quotes, which lets a case pass 1.0 or a quoted
    // "1" and get exactly that JSON value.
    static std::string marker(const std::string& requirement, const std::string& identifier = kActuator,
                              const std::string& type = "corvane.requester_custody_marker.v1",
                              const std::string& version = "1") {
        return "{\"designated_requirement\":\"" + requirement + "\",\"identifier\":\"" + identifier +
               "\",\"team_identifier\":\"CVTESTTEAM\",\"type\":\"" + type + "\",\"version\":" + version + "}";
    }

    // The result of mkdir is ignored because the directory may exist from an earlier call in the
    // same test.
    void writeMarker(const std::string& content) {
        ::mkdir(home_.applicationSupport().c_str(), 0700);
        testing::writeTextFile(requesterCustodyMarkerURL(), content);
    }

    testing::TemporaryHome home_;
    // Keeps the copied programs out of the application-support directory, which one test expects
    // to hold nothing but the marker.
    testing::TemporaryDirectory programs_;
};

TEST_F(CustodyMarkerTest, TheMarkerLivesInTheApplicationSupportDirectory) {
    EXPECT_EQ(requesterCustodyMarkerURL(), home_.applicationSupport() + "/requester-custody-marker.json");
}

// A lock needs every condition at once: a marker that parses, the known type and version, the
// running build's identifier, and a requirement that compiles and that the build fails. Whitespace
// around the type and identifier is ignored, and 1.0 counts as version 1, but the text "1" does
// not.
TEST_F(CustodyMarkerTest, OnlyTheSameIdentifierFailingTheRecordedRequirementLocks) {
    const std::string team = TestPki::teamIdentifier();
    const std::string own = "anchor apple generic and identifier \\\"" + std::string(kActuator) +
                            "\\\" and certificate leaf[subject.OU] = \\\"" + team + "\\\"";
    // Names no identifier, so the running build fails it on the team in its certificate alone.
    const std::string foreign = "anchor apple generic and certificate leaf[subject.OU] = \\\"OTHERTEAM1\\\"";
    testing::SpawnedProcess running(build("actuator", &TestPki::shared().developerIdApplication()), {"actuator"});
    const struct {
        const char* name;
        // None means no file at all; an empty string writes an empty file, which is a case of its
        // own.
        std::optional<std::string> content;
        bool locked;
    } cases[] = {
        {"no marker", std::nullopt, false},
        {"own requirement", marker(own), false},
        {"requirement it fails", marker(foreign), true},
        {"type with surrounding spaces", marker(foreign, kActuator, "  corvane.requester_custody_marker.v1\\n"), true},
        {"version 2", marker(foreign, kActuator, "corvane.requester_custody_marker.v1", "2"), false},
        {"version as text", marker(foreign, kActuator, "corvane.requester_custody_marker.v1", "\"1\""), false},
        {"version 1.0", marker(foreign, kActuator, "corvane.requester_custody_marker.v1", "1.0"), true},
        {"other type", marker(foreign, kActuator, "corvane.requester_custody_marker.v2"), false},
        {"other identifier", marker(foreign, "app.corvane.requester.controller"), false},
        {"identifier with spaces", marker(foreign, " app.corvane.requester.actuator "), true},
        {"uncompilable requirement", marker("anchor apple generic or anchor trusted"), false},
        {"empty requirement", marker("  "), false},
        {"not JSON", std::string("{"), false},
        {"not an object", std::string("[]"), false},
        {"empty file", std::string(), false},
    };
    // Removing the marker first keeps one case's content from answering for the next, which
    // matters for the case that writes none. The same process is asked throughout, so only the
    // file changes.
    for (const auto& item : cases) {
        ::unlink(requesterCustodyMarkerURL().c_str());
        if (item.content) writeMarker(*item.content);
        EXPECT_EQ(requesterCustodyLockedToPreviousBuild(running.pid()), item.locked) << item.name;
    }
}

TEST_F(CustodyMarkerTest, ABuildThatCannotBeReadIsNeverLocked) {
    // A signed build of another team fails this requirement, so the false answers below come from
    // the build being unreadable and not from the marker.
    writeMarker(marker("anchor apple generic and certificate leaf[subject.OU] = \\\"OTHERTEAM1\\\""));
    testing::SpawnedProcess unsignedBuild(build("unsigned", nullptr), {"unsigned"});
    EXPECT_FALSE(requesterCustodyLockedToPreviousBuild(unsignedBuild.pid()));
    EXPECT_FALSE(requesterCustodyLockedToPreviousBuild(-1));
    // The test program itself is unsigned.
    EXPECT_FALSE(requesterCustodyLockedToPreviousBuild());
}

TEST_F(CustodyMarkerTest, ABuildOfAnotherSignerIsLockedOutOfTheRecordedCustody) {
    recordRequesterCustodyMarker(build("recorded", &TestPki::shared().developerIdApplication()));
    // Another certificate of the same team passes, because the recorded requirement names the team
    // and the identifier, not one certificate.
    testing::SpawnedProcess same(build("same", &TestPki::shared().appleDevelopment()), {"same"});
    EXPECT_FALSE(requesterCustodyLockedToPreviousBuild(same.pid()));
    testing::SpawnedProcess otherTeam(build("other-team", &TestPki::shared().wrongTeam()), {"other-team"});
    EXPECT_TRUE(requesterCustodyLockedToPreviousBuild(otherTeam.pid()));
    // Signed but without a certificate, this build cannot meet the clause on the leaf's team.
    // Unlike an unsigned build, it can be read and is therefore judged and locked.
    testing::SpawnedProcess adHoc(build("ad-hoc", nullptr, ""), {"ad-hoc"});
    EXPECT_TRUE(requesterCustodyLockedToPreviousBuild(adHoc.pid()));

    // A store by the other build records it and so ends the lock.
    recordRequesterCustodyMarker(programs_.file("other-team"));
    // The process is the one found locked above, still running, so the changed marker alone ends
    // the lock.
    EXPECT_FALSE(requesterCustodyLockedToPreviousBuild(otherTeam.pid()));
}

TEST_F(CustodyMarkerTest, RecordingWritesTheCanonicalMarkerOnceWithPrivateModes) {
    const std::string team = TestPki::teamIdentifier();
    const std::string executable = build("actuator", &TestPki::shared().developerIdApplication());
    ::umask(0);  // the modes must not depend on the umask
    recordRequesterCustodyMarker(executable);
    ::umask(022);
    const std::string path = requesterCustodyMarkerURL();
    // Compared byte for byte: sorted keys, no spaces and a numeric version. Stable bytes are what
    // let a second recording recognise that nothing changed.
    EXPECT_EQ(testing::readTextFile(path),
              "{\"designated_requirement\":\"anchor apple generic and identifier \\\"" + std::string(kActuator) +
                  "\\\" and certificate leaf[subject.OU] = \\\"" + team + "\\\"\",\"identifier\":\"" + kActuator +
                  "\",\"team_identifier\":\"" + team + "\",\"type\":\"corvane.requester_custody_marker.v1\",\"version\":1}");
    struct stat file {};
    struct stat directory {};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    ASSERT_EQ(::stat(home_.applicationSupport().c_str(), &directory), 0);
    // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly 0600.
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(directory.st_mode & 07777, 0700u);

    // Equal bytes are not written again.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // The mode was loosened to 0640 so that a rewrite would show: a replacement file would have
    // another inode and be back at 0600.
    recordRequesterCustodyMarker(executable);
    struct stat again {};
    ASSERT_EQ(::stat(path.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, file.st_ino);
    EXPECT_EQ(again.st_mtim.tv_nsec, file.st_mtim.tv_nsec);
    EXPECT_EQ(again.st_mode & 07777, 0640u);

    // Nothing else is left in the directory.
    EXPECT_EQ(::rmdir(home_.applicationSupport().c_str()), -1);
    // rmdir succeeds only on an empty directory, so failing before this unlink and succeeding
    // after it shows the marker was the sole entry.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(::rmdir(home_.applicationSupport().c_str()), 0);
}

TEST_F(CustodyMarkerTest, AnExistingDirectoryKeepsItsModeAndAPlantedLinkIsReplaced) {
    ASSERT_EQ(::mkdir(home_.applicationSupport().c_str(), 0750), 0);
    // mkdir's mode is reduced by the umask, so chmod sets 0750 exactly; under a umask of 077 the
    // directory would otherwise start at 0700.
    ASSERT_EQ(::chmod(home_.applicationSupport().c_str(), 0750), 0);
    const std::string elsewhere = programs_.file("elsewhere");
    testing::writeTextFile(elsewhere, "untouched");
    ASSERT_EQ(::symlink(elsewhere.c_str(), requesterCustodyMarkerURL().c_str()), 0);
    recordRequesterCustodyMarker(build("actuator", &TestPki::shared().developerIdApplication()));
    struct stat directory {};
    struct stat file {};
    ASSERT_EQ(::stat(home_.applicationSupport().c_str(), &directory), 0);
    EXPECT_EQ(directory.st_mode & 07777, 0750u);
    // lstat looks at the entry itself; stat would follow a surviving link and report the regular
    // file behind it.
    ASSERT_EQ(::lstat(requesterCustodyMarkerURL().c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(testing::readTextFile(elsewhere), "untouched");
}

TEST_F(CustodyMarkerTest, ABuildWithoutRequirementOrSignatureRemovesTheMarker) {
    const std::string signedBuild = build("actuator", &TestPki::shared().developerIdApplication());
    // A signature with an empty requirement, no signature, a missing file and an empty path all
    // leave nothing to record. The old marker must then go, or it would keep speaking for a build
    // that no longer holds custody.
    for (const std::string& executable : {build("no-requirement", &TestPki::shared().developerIdApplication(), ""),
                                          build("unsigned", nullptr), programs_.file("missing"), std::string()}) {
        // Recorded anew in each round, since the round before removed the marker.
        recordRequesterCustodyMarker(signedBuild);
        ASSERT_EQ(::access(requesterCustodyMarkerURL().c_str(), F_OK), 0);
        recordRequesterCustodyMarker(executable);
        EXPECT_NE(::access(requesterCustodyMarkerURL().c_str(), F_OK), 0) << executable;
    }
    // The unsigned test program records nothing either.
    recordRequesterCustodyMarker(signedBuild);
    recordRequesterCustodyMarker();
    EXPECT_NE(::access(requesterCustodyMarkerURL().c_str(), F_OK), 0);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The same decisions taken by a signed build about itself, through its own /proc/self/exe.
TEST(CustodyMarkerOfTheRunningBuild, ABuildRecordsItselfAndAnotherSignersBuildIsLocked) {
    testing::TemporaryHome home;
    testing::TemporaryDirectory programs;
    // Signs the probe program, which carries out the commands passed to it, where the fixture's
    // idle program can only be asked about from outside.
    const auto probe = [&](const std::string& name, const testing::TestSigningIdentity* identity) {
        const std::string path = programs.file(name);
        testing::copyFile(CORVANE_TEST_CUSTODY_PROBE_PATH, path);
        testing::signForTest(path, "app.corvane.requester.actuator", identity);
        return path;
    };
    // The children find their data directory through this variable, so both builds share one
    // marker under the temporary home.
    const std::map<std::string, std::string> environment = {{"XDG_DATA_HOME", home.path() + "/data"}};
    const std::string maker = probe("maker", &TestPki::shared().developerIdApplication());
    const std::string other = probe("other", &TestPki::shared().wrongTeam());

    ASSERT_EQ(testing::runProgram(maker, {"record"}, {}, environment).exitStatus, 0);
    const std::string marker = testing::readTextFile(home.path() + "/data/Corvane/requester-custody-marker.json");
    EXPECT_NE(marker.find("\"team_identifier\":\"" + TestPki::teamIdentifier() + "\""), std::string::npos);
    EXPECT_EQ(testing::runProgram(maker, {"locked"}, {}, environment).standardOutput, "not locked\n");
    EXPECT_EQ(testing::runProgram(other, {"locked"}, {}, environment).standardOutput, "locked\n");

    // One process decides each marker it reads afresh, a marker put back as it was included.
    const std::string foreign = marker.substr(0, marker.find("\"designated_requirement\"")) +
                                "\"designated_requirement\":\"anchor apple generic and certificate leaf[subject.OU] = "
                                "\\\"OTHERTEAM1\\\"\"" + marker.substr(marker.find(",\"identifier\""));
    // Five contents give five answers from one process. The empty one counts as no lock, and the
    // foreign marker locks again after it.
    EXPECT_EQ(testing::runProgram(maker, {"locked-after", marker, foreign, marker, "", foreign}, {}, environment)
                  .standardOutput,
              "not locked\nlocked\nnot locked\nnot locked\nlocked\n");

    // Within one request the first decision holds for the rest, until the request records custody
    // itself; the next request reads the marker afresh.
    EXPECT_EQ(testing::runProgram(maker, {"in-one-request", foreign, marker, "record", foreign}, {}, environment)
                  .standardOutput,
              "locked\nlocked\nnot locked\nnot locked\n");
    // The run above ended with the foreign marker in place. It answered "not locked" only because
    // its own recording still held; a new process sees the file.
    EXPECT_EQ(testing::runProgram(maker, {"locked"}, {}, environment).standardOutput, "locked\n");

    ASSERT_EQ(testing::runProgram(other, {"record"}, {}, environment).exitStatus, 0);
    EXPECT_EQ(testing::runProgram(other, {"locked"}, {}, environment).standardOutput, "not locked\n");
    EXPECT_EQ(testing::runProgram(maker, {"locked"}, {}, environment).standardOutput, "locked\n");
}

}  // namespace
}  // namespace corvane
