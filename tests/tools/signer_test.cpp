/*
 * Runs the signer program as a child process on scratch files and judges it by exit status,
 * standard output and what signingIdentity reads back from the signed path. The fixture lays out a
 * key, two certificate chains and an executable in a temporary directory, and googletest builds a
 * new fixture for each test, so a signature made in one test is not seen by the next. Two tests
 * cover successful signing, of a file with a key and of a bundle ad hoc. The last one covers
 * refusals, which must leave the target's bytes unchanged.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "actuator/foundation/signing_identity.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_pki.hpp"

namespace corvane {
namespace {

using testing::TestPki;

class SignerProgramTest : public ::testing::Test {
protected:
    SignerProgramTest() {
        const auto& identity = TestPki::shared().developerIdApplication();
        testing::writeTextFile(directory_.file("key.pem"), identity.keyPem);
        testing::writeTextFile(directory_.file("chain.pem"), identity.chainPem);
        // This chain does not match key.pem, so the pair serves the case where key and certificate
        // disagree.
        testing::writeTextFile(directory_.file("other-chain.pem"), TestPki::shared().wrongTeam().chainPem);
        testing::copyFile(CORVANE_TEST_IDLE_PATH, directory_.file("program"));
    }
    testing::ProgramResult sign(std::vector<std::string> arguments) {
        return testing::runProgram(CORVANE_SIGNER_PATH, arguments);
    }
    testing::TemporaryDirectory directory_;
};

TEST_F(SignerProgramTest, SignsAFileWithAKeyAndChainAndPrintsTheCdhash) {
    const auto result = sign({"--identifier", "app.corvane.requester.controller", "--key", directory_.file("key.pem"),
                              "--chain", directory_.file("chain.pem"), directory_.file("program")});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const auto identity = signingIdentity(directory_.file("program"));
    ASSERT_TRUE(identity);
    // Standard output must be the hex cdhash and one newline, with nothing before or after it.
    EXPECT_EQ(result.standardOutput, (*identity)["cdhash"].get<std::string>() + "\n");
    EXPECT_EQ((*identity)["team_identifier"], TestPki::teamIdentifier());
    struct stat status {};
    ASSERT_EQ(::stat(directory_.file("program").c_str(), &status), 0);
    // Signing puts a new file in the old one's place, so the execute bits survive only if the
    // signer copies them; all three are checked.
    EXPECT_EQ(status.st_mode & 0111, 0111u);  // the file keeps its mode
}

TEST_F(SignerProgramTest, SignsABundleAdHocWithARequirementGiven) {
    ASSERT_EQ(::mkdir(directory_.file("Tool.app").c_str(), 0755), 0);
    testing::writeTextFile(directory_.file("Tool.app/tool"), "tool");
    const auto result = sign({"--identifier", "app.tool", "--ad-hoc", "--requirement", "identifier \"app.tool\"",
                              directory_.file("Tool.app")});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    // The first 40 characters are the cdhash in hex (20 bytes), without the newline. Comparing the
    // whole object also shows that an ad-hoc signature reports no team_identifier.
    EXPECT_EQ(signingIdentity(directory_.file("Tool.app")),
              (Json{{"verified", true}, {"identifier", "app.tool"}, {"cdhash", result.standardOutput.substr(0, 40)},
                    {"designated_requirement", "identifier \"app.tool\""}}));
}

TEST_F(SignerProgramTest, RefusesWhatItCannotSignHonestly) {
    const std::string program = directory_.file("program");
    // Read before the first case runs, as the reference for the comparison after the loop.
    const std::string before = testing::readTextFile(program);
    // Status 2 stands for a command line that is refused, status 1 for well-formed arguments whose
    // signing fails.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {"no identifier", {"--ad-hoc", program}, 2},
        {"no path", {"--identifier", "a", "--ad-hoc"}, 2},
        {"ad hoc with a key", {"--identifier", "a", "--ad-hoc", "--key", directory_.file("key.pem"), program}, 2},
        {"key without chain", {"--identifier", "a", "--key", directory_.file("key.pem"), program}, 2},
        {"unknown option", {"--identifier", "a", "--ad-hoc", "--force", program}, 2},
        {"requirement outside the language",
         {"--identifier", "a", "--ad-hoc", "--requirement", "anchor apple", program}, 1},
        {"key of another certificate",
         {"--identifier", "a", "--key", directory_.file("key.pem"), "--chain", directory_.file("other-chain.pem"), program}, 1},
        {"missing file", {"--identifier", "a", "--ad-hoc", directory_.file("missing")}, 1},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(sign(item.arguments).exitStatus, item.status) << item.name;
    }
    // The cases that name an existing target share this one file, so a single comparison catches a
    // write by any of them.
    EXPECT_EQ(testing::readTextFile(program), before);
}

}  // namespace
}  // namespace corvane
