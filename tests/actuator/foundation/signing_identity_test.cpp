/*
 * Signs copies of a small idle program with test certificates and checks what the identity readers
 * answer for files, app bundles and running processes. The fixture gives each test a fresh
 * directory, and signedProgram copies, signs and leaves the hash of the latest signature in
 * cdhash_ for the expectations to compare. Files are read with signingIdentity, live pids with
 * runningSigningIdentity and paths inside a bundle with appBundleSigningIdentity; the answer is an
 * empty optional where nothing verifies. Two further tests cover the plain path rule that finds a
 * bundle root and the device and inode pair that names a file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "actuator/foundation/signing_identity.hpp"
#include "platform/code_signing/code_signature.hpp"
#include "tests/support/spawned_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_pki.hpp"

namespace corvane {
namespace {

using testing::TestPki;
using testing::signForTest;

const char* const kIdentifier = "app.corvane.requester.actuator";

class SigningIdentityTest : public ::testing::Test {
protected:
    // A copy of the small idle program, signed as asked.
    std::string signedProgram(const std::string& name, const testing::TestSigningIdentity* identity,
                              const std::optional<std::string>& requirement = std::nullopt) {
        const std::string path = directory_.file(name);
        testing::copyFile(CORVANE_TEST_IDLE_PATH, path);
        // cdhash_ holds the latest signature alone, so a test that signs a second program must
        // have used or copied the first hash by then. A null identity makes an ad-hoc signature.
        cdhash_ = signForTest(path, kIdentifier, identity, requirement);
        return path;
    }
    testing::TemporaryDirectory directory_;
    std::string cdhash_;
};

// The record of a file carries the certificate names from the leaf up to the root and the
// designated requirement; the record of a running process further down has neither.
TEST_F(SigningIdentityTest, AStaticRecordOfASignedProgram) {
    const std::string team = TestPki::teamIdentifier();
    const std::string path = signedProgram("signed", &TestPki::shared().developerIdApplication());
    const Json expected = {
        {"verified", true},
        {"identifier", kIdentifier},
        {"team_identifier", team},
        {"cdhash", cdhash_},
        {"authority_leaf", "Developer ID Application: Corvane Test Maker (" + team + ")"},
        {"authority_chain",
         {"Developer ID Application: Corvane Test Maker (" + team + ")", "Developer ID Certification Authority",
          "Apple Root CA"}},
        {"designated_requirement", "anchor apple generic and identifier \"" + std::string(kIdentifier) +
                                       "\" and certificate leaf[subject.OU] = \"" + team + "\""},
    };
    // The comparison takes in the whole record, so an unexpected extra key fails as much as a
    // missing one.
    EXPECT_EQ(signingIdentity(path), expected);
    // A cdhash is 20 bytes in hexadecimal, 20 * 2 = 40 characters. Without this check, two empty
    // hashes would compare as equal above.
    EXPECT_EQ(cdhash_.size(), 40u);
}

// No certificate stands behind an ad-hoc signature, so there is no team or authority to name. In
// the record of a file the team key is absent, while a running ad-hoc process has it as an empty
// string.
TEST_F(SigningIdentityTest, AnAdHocRecordHasIdentifierAndCdhashWithoutTeam) {
    const std::string path = signedProgram("ad-hoc", nullptr);
    EXPECT_EQ(signingIdentity(path), (Json{{"verified", true}, {"identifier", kIdentifier}, {"cdhash", cdhash_}}));
}

TEST_F(SigningIdentityTest, NoRecordForWhatDoesNotVerify) {
    const std::string flipped = signedProgram("flipped", &TestPki::shared().developerIdApplication());
    std::string bytes = testing::readTextFile(flipped);
    // Flipping the lowest bit of one byte keeps the file's size but changes signed contents, so
    // the hash sealed in the signature no longer fits.
    bytes[64] = static_cast<char>(bytes[64] ^ 1);
    testing::writeTextFile(flipped, bytes, 0755);
    const std::string wrongAnchor = signedProgram("wrong-anchor", &TestPki::shared().unanchored());
    // The certificate is the right one, but the signature's own requirement asks for the
    // controller identifier while the program is signed as the actuator, so it cannot meet its own
    // requirement.
    const std::string failsRequirement = signedProgram("fails-requirement", &TestPki::shared().developerIdApplication(),
                                                       "identifier \"app.corvane.requester.controller\"");
    const std::string unsignedCopy = directory_.file("unsigned");
    testing::copyFile(CORVANE_TEST_IDLE_PATH, unsignedCopy);
    // The last three paths are empty, missing and a directory. They must give an empty answer like
    // the badly signed files, not an exception.
    for (const std::string& path : {flipped, wrongAnchor, failsRequirement, unsignedCopy, std::string(),
                                    directory_.file("missing"), directory_.path()}) {
        EXPECT_FALSE(signingIdentity(path)) << path;
        // The added component gives each path a bundle root by the rule tested in
        // FindsTheFirstAppComponent, so the empty answer is not merely due to a path without one.
        EXPECT_FALSE(appBundleSigningIdentity(path + "/x.app")) << path;
    }
}

// An empty requirement text is not the same as the default nullopt: it leaves the signature with
// no designated requirement, and the record then drops that key instead of holding an empty value.
TEST_F(SigningIdentityTest, ASignatureWithoutRequirementStillGivesTheOtherKeys) {
    const std::string path = signedProgram("no-requirement", &TestPki::shared().appleDevelopment(), "");
    const auto identity = signingIdentity(path);
    ASSERT_TRUE(identity);
    EXPECT_FALSE(identity->contains("designated_requirement"));
    EXPECT_EQ((*identity)["authority_leaf"], "Apple Development: Corvane Test Maker (" + TestPki::teamIdentifier() + ")");
}

TEST_F(SigningIdentityTest, TheRunningProcessIsReadThroughItsExecutable) {
    const std::string path = signedProgram("running", &TestPki::shared().developerIdApplication());
    testing::SpawnedProcess process(path, {"running"});
    const Json expected = {
        {"verified", true}, {"identifier", kIdentifier}, {"team_identifier", TestPki::teamIdentifier()}, {"cdhash", cdhash_}};
    EXPECT_EQ(runningSigningIdentity(process.pid()), expected);
    // The same hash read from the pid and from the path ties the process to the file it was
    // started from.
    EXPECT_EQ(runningSigningIdentity(process.pid())->at("cdhash"), signingIdentity(path)->at("cdhash"));

    // Replaced at its path by a validly signed file: what runs has no file on disk any more.
    const std::string replacement = signedProgram("replacement", &TestPki::shared().developerIdApplication());
    // rename puts the new file at the old path while the process keeps running the old one. The
    // path now leads to a valid signature, but it belongs to another file and must not be credited
    // to this process.
    ASSERT_EQ(::rename(replacement.c_str(), path.c_str()), 0);
    EXPECT_FALSE(runningSigningIdentity(process.pid()));

    const std::string deleted = signedProgram("deleted", &TestPki::shared().developerIdApplication());
    testing::SpawnedProcess deletedProcess(deleted, {"deleted"});
    // The identity must be readable first, so that the empty answer after unlink can come from the
    // deletion alone.
    ASSERT_TRUE(runningSigningIdentity(deletedProcess.pid()));
    ASSERT_EQ(::unlink(deleted.c_str()), 0);
    EXPECT_FALSE(runningSigningIdentity(deletedProcess.pid()));
}

TEST_F(SigningIdentityTest, ARunningAdHocProcessHasAnEmptyTeam) {
    const std::string path = signedProgram("running-ad-hoc", nullptr);
    testing::SpawnedProcess process(path, {"running-ad-hoc"});
    EXPECT_EQ(runningSigningIdentity(process.pid()),
              (Json{{"verified", true}, {"identifier", kIdentifier}, {"team_identifier", ""}, {"cdhash", cdhash_}}));
    testing::SpawnedProcess unsignedProcess(CORVANE_TEST_IDLE_PATH, {"idle"});
    EXPECT_FALSE(runningSigningIdentity(unsignedProcess.pid()));
    // The pid is kept before the process ends, so that the next read asks for a process that is
    // gone.
    const pid_t gone = unsignedProcess.pid();
    unsignedProcess.finish();
    EXPECT_FALSE(runningSigningIdentity(gone));
    // Neither zero nor a negative number names a single process.
    EXPECT_FALSE(runningSigningIdentity(0));
    EXPECT_FALSE(runningSigningIdentity(-1));
}

// A component counts when it ends in ".app" in upper or lower case, and the first one wins:
// "/A.app/B.app/Contents/MacOS/b" gives "/A.app", the outer bundle. "Tool.application" and
// "Tool.appx" go on after those letters and do not count.
TEST(MacOSAppBundleRoot, FindsTheFirstAppComponent) {
    const struct {
        const char* path;
        std::optional<std::string> root;
    } cases[] = {
        {"/Applications/Tool.APP/Contents/MacOS/tool", "/Applications/Tool.APP"},
        {"/Applications/Tool.app", "/Applications/Tool.app"},
        {"/A.app/B.app/Contents/MacOS/b", "/A.app"},
        {"/usr/bin/tool", std::nullopt},
        {"/Applications/Tool.application", std::nullopt},
        {"/Applications/Tool.appx/tool", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(macOSAppBundleRoot(item.path), item.root) << item.path;
    }
}

TEST_F(SigningIdentityTest, AnExecutableInsideASignedBundleGetsTheBundlesIdentity) {
    const std::string bundle = directory_.file("Admin.app");
    ASSERT_EQ(::mkdir(bundle.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((bundle + "/Contents").c_str(), 0755), 0);
    testing::copyFile(CORVANE_TEST_IDLE_PATH, bundle + "/Contents/admin");
    EXPECT_FALSE(appBundleSigningIdentity(bundle + "/Contents/admin"));  // not signed yet
    signForTest(bundle, "app.corvane.macadmin.app", &TestPki::shared().developerIdApplication());
    const auto identity = appBundleSigningIdentity(bundle + "/Contents/admin");
    ASSERT_TRUE(identity);
    // Asking from a path inside the bundle must give the very record that the bundle directory
    // gives.
    EXPECT_EQ(identity, signingIdentity(bundle));
    EXPECT_EQ((*identity)["identifier"], "app.corvane.macadmin.app");
    EXPECT_FALSE(appBundleSigningIdentity(directory_.file("admin")));
}

TEST_F(SigningIdentityTest, FileIdentityFollowsLinks) {
    const std::string target = directory_.file("target");
    testing::writeTextFile(target, "x");
    ASSERT_EQ(::symlink(target.c_str(), directory_.file("link").c_str()), 0);
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    // An inode number is unique only within its device, so both are needed. They come from stat on
    // the target; a reader that looked at the link itself would find another inode and fail.
    const FileIdentity expected{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    EXPECT_EQ(fileIdentity(directory_.file("link")), expected);
    EXPECT_EQ(fileIdentity(target), expected);
    EXPECT_FALSE(fileIdentity(directory_.file("missing")));
    EXPECT_FALSE(fileIdentity(""));
}

}  // namespace
}  // namespace corvane
