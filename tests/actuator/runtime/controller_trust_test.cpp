/*
 * Signs copies of a test program with different identities and checks which copies are trusted as
 * a controller. The fixture makes each signed copy, and the tests pass its path to the signature
 * check. The identifier, the signing certificate and the requirement in the signature all have a
 * say, so one wrong part is enough for refusal. The last test works one level lower and edits the
 * signing record itself instead of a file.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "actuator/foundation/signing_identity.hpp"
#include "actuator/runtime/controller_trust.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_pki.hpp"

namespace corvane {
namespace {

using testing::TestPki;

class ControllerTrustTest : public ::testing::Test {
protected:
    // Signs a fresh copy and leaves the shared program untouched, which matters because another
    // test expects that program not to be trusted. A null identity makes an ad hoc signature.
    std::string controller(const std::string& name, const std::string& identifier,
                           const testing::TestSigningIdentity* identity,
                           const std::optional<std::string>& requirement = std::nullopt) {
        const std::string path = directory_.file(name);
        testing::copyFile(CORVANE_TEST_IDLE_PATH, path);
        testing::signForTest(path, identifier, identity, requirement);
        return path;
    }
    testing::TemporaryDirectory directory_;
};

TEST_F(ControllerTrustTest, OnlyTheMakersControllerIsTrusted) {
    const auto& pki = TestPki::shared();
    const std::string release = "app.corvane.requester.controller";
    const std::string development = "app.corvane.requester.controller.dev";
    // The team clause alone, to be joined in the table with either the anchor or the identifier,
    // so that each such requirement lacks exactly one part.
    const std::string team = "certificate leaf[subject.OU] = \"" + TestPki::teamIdentifier() + "\"";
    // The row's name is also the name of its signed copy, so names must differ from row to row.
    // Several refused rows use the genuine release identity and identifier and differ only in the
    // requirement, which shows that a good signer is not enough.
    const struct {
        const char* name;
        std::string identifier;
        const testing::TestSigningIdentity* identity;
        std::optional<std::string> requirement;
        bool trusted;
    } cases[] = {
        {"release", release, &pki.developerIdApplication(), std::nullopt, true},
        {"development", development, &pki.appleDevelopment(), std::nullopt, true},
        {"development identifier on the release class", development, &pki.developerIdApplication(), std::nullopt, true},
        {"actuator identifier", "app.corvane.requester.actuator", &pki.developerIdApplication(), std::nullopt, false},
        {"other team", release, &pki.wrongTeam(), std::nullopt, false},
        {"no team", release, &pki.withoutTeam(), std::nullopt, false},
        {"wrong anchor", release, &pki.unanchored(), std::nullopt, false},
        {"ad hoc", release, nullptr, std::nullopt, false},
        {"ad hoc claiming the identifier", release, nullptr, "identifier \"" + release + "\"", false},
        {"requirement without anchor", release, &pki.developerIdApplication(), "identifier \"" + release + "\" and " + team, false},
        {"requirement without identifier", release, &pki.developerIdApplication(), "anchor apple generic and " + team, false},
        {"requirement naming the other identifier", release, &pki.developerIdApplication(),
         "anchor apple generic and identifier \"" + development + "\"", false},
        {"no requirement", release, &pki.developerIdApplication(), "", false},
    };
    for (const auto& item : cases) {
        const std::string path = controller(item.name, item.identifier, item.identity, item.requirement);
        EXPECT_EQ(requesterControllerCodeSignatureIsTrusted(path), item.trusted) << item.name;
    }
}

TEST_F(ControllerTrustTest, ALinkIsResolvedAndUnreadablePathsAreNotTrusted) {
    const std::string path = controller("controller", "app.corvane.requester.controller",
                                        &TestPki::shared().developerIdApplication());
    ASSERT_EQ(::symlink(path.c_str(), directory_.file("link").c_str()), 0);
    // The link itself carries no signature; the answer is that of the controller it points to.
    EXPECT_TRUE(requesterControllerCodeSignatureIsTrusted(directory_.file("link")));
    EXPECT_FALSE(requesterControllerCodeSignatureIsTrusted(""));
    EXPECT_FALSE(requesterControllerCodeSignatureIsTrusted(directory_.file("missing")));
    // This is the program the fixture copies, before signForTest has touched it, so the trust seen
    // above comes from the signing step.
    EXPECT_FALSE(requesterControllerCodeSignatureIsTrusted(CORVANE_TEST_IDLE_PATH));
}

TEST_F(ControllerTrustTest, TheRecordMustSayVerified) {
    const std::string path = controller("controller", "app.corvane.requester.controller",
                                        &TestPki::shared().developerIdApplication());
    // Starts from the record of a trusted copy, so each refusal below comes from the one member
    // that was edited.
    Json identity = *signingIdentity(path);
    EXPECT_TRUE(requesterControllerSigningIdentityIsTrusted(identity));
    // Only the boolean true counts: the string "true" and the number 1 are refused like false.
    for (const Json& verified : {Json(false), Json("true"), Json(1)}) {
        identity["verified"] = verified;
        EXPECT_FALSE(requesterControllerSigningIdentityIsTrusted(identity)) << verified;
    }
    // A missing member is treated like one that is not true.
    identity.erase("verified");
    EXPECT_FALSE(requesterControllerSigningIdentityIsTrusted(identity));
    // A record that is not an object gets a plain refusal and no exception.
    EXPECT_FALSE(requesterControllerSigningIdentityIsTrusted(Json::array()));
}

}  // namespace
}  // namespace corvane
