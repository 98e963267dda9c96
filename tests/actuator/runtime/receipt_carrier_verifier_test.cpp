/*
 * Checks the verification of a signed universal carrier that is handed over as bytes. The verifier
 * puts a private copy into a temporary directory, runs an optional hook on it, has the signing
 * identity checked by path, and returns the receipt together with that identity. Some tests sign
 * carriers with a test PKI and use the built-in identity check; others supply an identity that
 * accepts everything, so that the outcome rests on sizes, file state or parsing. A separate test
 * applies the chain and leaf rules to plain data without files. Most tests end by looking for
 * leftovers in the temporary directory, after failures as well as successes.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "actuator/runtime/carrier_signature.hpp"
#include "actuator/runtime/receipt_carrier.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/universal_carrier.hpp"
#include "tests/support/skip_when_root.hpp"

namespace corvane {
namespace {

namespace verifier = RequesterReceiptCarrierVerifier;
using testing::TestPki;
using testing::TestSigningIdentity;

const Bytes kReceipt = bytesOf(R"({"product":"corvane_requester"})");
const std::string kCarrierIdentifier(verifier::carrierIdentifier);

// GoogleTest builds a new fixture for each test, so the leftovers found belong to the test that
// looks for them.
class CarrierVerification : public ::testing::Test {
protected:
    // A universal carrier signed the way the test asks, as bytes.
    Bytes signedCarrier(const TestSigningIdentity* identity, const std::string& identifier = kCarrierIdentifier,
                        const std::optional<std::string>& requirement = std::nullopt) {
        // The counter gives each carrier its own file, since one test signs many of them.
        const std::string path = home_.path() + "/signing-" + std::to_string(counter_++);
        testing::writeTextFile(path, textOf(testing::carrierBytes(kReceipt)), 0600);
        // Signing changes the file in place, hence the write before it and the read after it. A
        // null identity gives an ad hoc signature. An absent requirement and an empty one are
        // different requests: the empty string is used for a carrier without a requirement.
        testing::signForTest(path, identifier, identity, requirement);
        return testing::readFileBytes(path);
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        DIR* directory = opendir((home_.path() + "/tmp").c_str());
        // A missing directory yields an entry instead of an empty list, so it cannot pass for a
        // directory that was cleaned up.
        if (directory == nullptr) return {"<temporary directory missing>"};
        while (dirent* entry = readdir(directory)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(directory);
        return names;
    }

    // Accepts whatever path it gets, without reading the file. Tests that use it can work with
    // unsigned carriers, and a refusal must then come from something other than the signature.
    static verifier::IdentityVerifier fixedIdentity() {
        return [](const std::string&) {
            return std::optional<RequesterReceiptCarrierSigningIdentity>(RequesterReceiptCarrierSigningIdentity{
                "development", "Apple Development", "Apple Development: X", kCarrierIdentifier, "T", "00", "r", {}});
        };
    }

    testing::TemporaryHome home_;
    int counter_ = 0;
};

// True for an exception that the verifier itself classes as invalid. A call that returns normally
// and one that throws another kind of standard exception both give false, so neither counts as a
// proper refusal.
bool isInvalid(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return verifier::isInvalid(error);
    }
    return false;
}

// Covers the sizes just outside the limits: no bytes, 1048577 bytes against the default maximum,
// and 100 bytes against an explicit maximum of 99.
TEST_F(CarrierVerification, SizeLimitsComeBeforeTheFileSystem) {
    int calls = 0;
    auto counting = [&](const std::string&) -> std::optional<RequesterReceiptCarrierSigningIdentity> {
        ++calls;
        return std::nullopt;
    };
    EXPECT_TRUE(isInvalid([&] { verifier::verify(Bytes{}, verifier::kDefaultMaximumBytes, {}, counting); }));
    EXPECT_TRUE(isInvalid([&] { verifier::verify(Bytes(1048577, 1), verifier::kDefaultMaximumBytes, {}, counting); }));
    EXPECT_TRUE(isInvalid([&] { verifier::verify(Bytes(100, 1), 99, {}, counting); }));
    // The refusals alone would not tell which check made them. A count of zero shows that the size
    // was judged before the identity was asked for.
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(CarrierVerification, ExactlyTheLimitIsAccepted) {
    // Verification refuses a root process, so as root this success could not happen. In tests that
    // expect a refusal, running as root would hide the cause under test.
    SKIP_WHEN_ROOT();
    Bytes carrier = testing::carrierBytes(kReceipt);
    // 1048576 bytes is the default maximum itself, so the limit is inclusive: one byte more is
    // refused in the test above.
    carrier.resize(1048576, 0);  // trailing bytes after the images are not read
    auto result = verifier::verify(carrier, verifier::kDefaultMaximumBytes, {}, fixedIdentity());
    EXPECT_EQ(result.resource, kReceipt);
    EXPECT_EQ(result.identity.channel, "development");
    EXPECT_TRUE(leftovers().empty());
}

// Each channel goes with one leaf class and one intermediate authority, and both chains end in the
// same root name.
TEST_F(CarrierVerification, BothChannelsOfTheMakerVerify) {
    SKIP_WHEN_ROOT();
    const TestPki& pki = TestPki::shared();
    struct Case {
        const TestSigningIdentity* identity;
        std::string channel;
        std::string certificateClass;
        std::string intermediate;
    };
    for (const Case& c : {Case{&pki.appleDevelopment(), "development", "Apple Development",
                               "Apple Worldwide Developer Relations Certification Authority"},
                          Case{&pki.developerIdApplication(), "release", "Developer ID Application",
                               "Developer ID Certification Authority"}}) {
        SCOPED_TRACE(c.channel);
        const std::string path = home_.path() + "/carrier-" + c.channel;
        testing::writeTextFile(path, textOf(testing::carrierBytes(kReceipt)), 0600);
        // The signing helper reports the cdhash, which gives the comparison below a value that
        // does not come from the verifier.
        const std::string cdhash = testing::signForTest(path, kCarrierIdentifier, c.identity);
        const Bytes carrier = testing::readFileBytes(path);

        // With the bytes as the sole argument, the default limit and the built-in signature check
        // apply and no hook runs.
        auto result = verifier::verify(carrier);
        EXPECT_EQ(result.resource, kReceipt);
        const auto& identity = result.identity;
        EXPECT_EQ(identity.channel, c.channel);
        EXPECT_EQ(identity.certificateClass, c.certificateClass);
        EXPECT_TRUE(identity.commonName.starts_with(c.certificateClass + ": ")) << identity.commonName;
        EXPECT_EQ(identity.identifier, kCarrierIdentifier);
        EXPECT_EQ(identity.teamIdentifier, TestPki::teamIdentifier());
        EXPECT_EQ(identity.cdhash, cdhash);
        EXPECT_EQ(identity.designatedRequirement, verifier::carrierRequirementText());
        // The chain runs from the leaf to the root, and its first entry equals the common name.
        EXPECT_EQ(identity.authorityChain,
                  (std::vector<std::string>{identity.commonName, c.intermediate, "Apple Root CA"}));

        Json dictionary = requesterReceiptCarrierSigningIdentity(carrier);
        // The nine keys are compared one by one below. The count makes an added key fail too.
        EXPECT_EQ(dictionary.size(), 9u);
        EXPECT_EQ(dictionary["verified"], true);
        EXPECT_EQ(dictionary["channel"], c.channel);
        EXPECT_EQ(dictionary["certificate_class"], c.certificateClass);
        EXPECT_EQ(dictionary["authority_leaf"], identity.commonName);
        EXPECT_EQ(dictionary["identifier"], kCarrierIdentifier);
        EXPECT_EQ(dictionary["team_identifier"], TestPki::teamIdentifier());
        EXPECT_EQ(dictionary["cdhash"], cdhash);
        EXPECT_EQ(dictionary["designated_requirement"], identity.designatedRequirement);
        EXPECT_EQ(dictionary["authority_chain"], Json(identity.authorityChain));
    }
    EXPECT_TRUE(leftovers().empty());
}

// Both entry points must refuse the same carriers, though they are tested differently: one for the
// verifier's invalid class, the other for a fixed error domain and code.
TEST_F(CarrierVerification, SignaturesOtherThanTheMakersCarrierFail) {
    SKIP_WHEN_ROOT();
    const TestPki& pki = TestPki::shared();
    const std::string team = TestPki::teamIdentifier();
    const std::string anchor = "anchor apple generic";
    const std::string identifierClause = "identifier \"" + kCarrierIdentifier + "\"";
    const std::string teamClause = "certificate leaf[subject.OU] = \"" + team + "\"";
    struct Case {
        std::string name;
        Bytes carrier;
    };
    // The requirement cases use otherwise acceptable identities and leave out one of the three
    // clauses in turn, so a valid certificate does not make up for a weaker requirement.
    std::vector<Case> cases{
        {"another certificate class", signedCarrier(&pki.wrongClass())},
        {"a chain to another root named Apple Root CA", signedCarrier(&pki.unanchored())},
        {"another team", signedCarrier(&pki.wrongTeam())},
        {"a leaf without team", signedCarrier(&pki.withoutTeam())},
        {"another identifier", signedCarrier(&pki.developerIdApplication(), "app.corvane.requester.actuator")},
        {"ad hoc", signedCarrier(nullptr)},
        {"requirement without the team clause",
         signedCarrier(&pki.developerIdApplication(), kCarrierIdentifier, anchor + " and " + identifierClause)},
        {"requirement without the identifier clause",
         signedCarrier(&pki.appleDevelopment(), kCarrierIdentifier, anchor + " and " + teamClause)},
        {"requirement without the anchor clause",
         signedCarrier(&pki.appleDevelopment(), kCarrierIdentifier, identifierClause + " and " + teamClause)},
        {"no requirement", signedCarrier(&pki.appleDevelopment(), kCarrierIdentifier, std::string())},
        {"unsigned", testing::carrierBytes(kReceipt)},
    };
    // The carrier it was changed from is verified (and its identity remembered) first: the
    // changed bytes must be checked, not answered for.
    Bytes tampered = signedCarrier(&pki.developerIdApplication());
    EXPECT_EQ(requesterReceiptCarrierSigningIdentity(tampered)["verified"], true);
    // Flips the lowest bit of one byte a third of the way in. The length stays the same, so a size
    // comparison could not notice it.
    tampered[tampered.size() / 3] ^= 1;
    cases.push_back({"a signed carrier changed afterwards", tampered});
    for (const Case& c : cases) {
        EXPECT_TRUE(isInvalid([&] { verifier::verify(c.carrier); })) << c.name;
        try {
            requesterReceiptCarrierSigningIdentity(c.carrier);
            // Reached when the call did not throw. The failure is recorded and the loop goes on to
            // the remaining cases.
            ADD_FAILURE() << c.name;
        } catch (const CorvaneError& error) {
            EXPECT_TRUE(error.is("CorvaneRequesterLifecycle", 1)) << c.name;
        }
    }
    EXPECT_TRUE(leftovers().empty());
}

// Works on signing information filled in by hand, which allows combinations that would be hard to
// produce with real certificates.
TEST(CarrierSignatureRules, ChainAndLeafRules) {
    codesign::SigningInformation good;
    good.identifier = kCarrierIdentifier;
    good.teamIdentifier = std::string(verifier::teamIdentifier());
    // The accepted cdhash is 20 bytes long, which gives 40 hexadecimal digits; a case below shows
    // that 32 bytes are refused.
    good.cdhash = Bytes(20, 0xAB);
    good.hasCertificates = true;
    // The order is leaf, intermediate, root, and the cases below change entries by these
    // positions.
    good.certificateSummaries = {"Developer ID Application: Maker", "Developer ID Certification Authority", "Apple Root CA"};
    good.designatedRequirement = verifier::carrierRequirementText();
    // The unchanged information has to pass first, otherwise the refusals below would prove
    // nothing.
    ASSERT_TRUE(verifier::carrierIdentityFromSigningInformation(good));
    EXPECT_EQ(verifier::carrierIdentityFromSigningInformation(good)->cdhash, hexEncode(Bytes(20, 0xAB)));

    struct Case {
        std::string name;
        std::function<void(codesign::SigningInformation&)> change;
        bool accepted;
    };
    // A certificate without a summary is tolerated between leaf and root but not at either end.
    // The leaf class and the intermediate are judged as a pair: replacing just the intermediate of
    // a release leaf fails, while changing both to their development names passes.
    std::vector<Case> cases{
        {"chain without Apple Root CA", [](auto& i) { i.certificateSummaries[2] = "Apple Root CA 2"; }, false},
        {"root without a summary", [](auto& i) { i.certificateSummaries[2] = std::nullopt; }, false},
        {"intermediate without a summary is left out",
         [](auto& i) { i.certificateSummaries.insert(i.certificateSummaries.begin() + 1, std::nullopt); }, true},
        {"leaf without a summary", [](auto& i) { i.certificateSummaries[0] = std::nullopt; }, false},
        {"no certificates", [](auto& i) { i.certificateSummaries.clear(); }, false},
        {"release leaf under the development authority",
         [](auto& i) { i.certificateSummaries[1] = "Apple Worldwide Developer Relations Certification Authority"; }, false},
        {"development leaf under the development authority",
         [](auto& i) {
             i.certificateSummaries[0] = "Apple Development: Maker";
             i.certificateSummaries[1] = "Apple Worldwide Developer Relations Certification Authority";
         },
         true},
        {"leaf summary with a leading blank", [](auto& i) { i.certificateSummaries[0] = " Developer ID Application: M"; }, false},
        {"cdhash of 32 bytes", [](auto& i) { i.cdhash = Bytes(32, 1); }, false},
        {"no designated requirement", [](auto& i) { i.designatedRequirement = std::nullopt; }, false},
        {"another identifier", [](auto& i) { i.identifier += ".dev"; }, false},
        {"another team", [](auto& i) { i.teamIdentifier = "OTHERTEAM1"; }, false},
    };
    for (const Case& c : cases) {
        // The change is applied to a copy, so the cases do not add up.
        codesign::SigningInformation information = good;
        c.change(information);
        EXPECT_EQ(verifier::carrierIdentityFromSigningInformation(information).has_value(), c.accepted) << c.name;
    }
    // A trailing blank in the leaf name is kept as it is, whereas a leading one is refused above
    // because the name no longer starts with its class. Of the four certificates one has no
    // summary, so the reported chain has 3 entries.
    codesign::SigningInformation spaced = good;
    spaced.certificateSummaries = {"Developer ID Application: Maker ", std::nullopt, "Developer ID Certification Authority",
                                   "Apple Root CA"};
    auto identity = verifier::carrierIdentityFromSigningInformation(spaced);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->commonName, "Developer ID Application: Maker ");
    EXPECT_EQ(identity->authorityChain.size(), 3u);
}

// The hook runs while the private copy exists, which makes it the place to imitate interference.
// Bytes, metadata, the file behind the path and the directory are disturbed in turn, and each
// disturbance must turn a call that would succeed into a refusal.
TEST_F(CarrierVerification, AHookThatChangesThePrivateCopyFails) {
    SKIP_WHEN_ROOT();
    const Bytes carrier = testing::carrierBytes(kReceipt);
    std::vector<std::pair<std::string, verifier::VerificationHook>> hooks{
        {"bytes", [](const std::string&, std::int32_t fd) { ASSERT_EQ(pwrite(fd, "X", 1, 10), 1); }},
        {"same bytes written again", [&](const std::string&, std::int32_t fd) {
             // Writes the first byte back with its old value. Comparing contents would find no
             // difference, but a write renews the file's times, and that has to be enough for a
             // refusal.
             ASSERT_EQ(pwrite(fd, carrier.data(), 1, 0), 1);
         }},
        {"mode", [](const std::string&, std::int32_t fd) { ASSERT_EQ(fchmod(fd, 0600), 0); }},
        {"times", [](const std::string&, std::int32_t fd) {
             // Sets the access and modification times to one second after the epoch and leaves the
             // contents alone.
             const struct timespec times[2] = {{1, 0}, {1, 0}};
             ASSERT_EQ(futimens(fd, times), 0);
         }},
        {"replaced by path", [&](const std::string& path, std::int32_t) {
             // The replacement has the same bytes and mode 0400, but it is another file. The
             // descriptor still refers to the first one, so path and descriptor no longer agree.
             const std::string other = path + ".other";
             testing::writeTextFile(other, textOf(carrier), 0400);
             ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
         }},
        {"directory touched", [](const std::string& path, std::int32_t) {
             // The mode ends at 0700, yet each chmod renews the directory's change time.
             const std::string directory = path.substr(0, path.find_last_of('/'));
             ASSERT_EQ(chmod(directory.c_str(), 0500), 0);
             ASSERT_EQ(chmod(directory.c_str(), 0700), 0);
         }},
    };
    for (const auto& [name, hook] : hooks) {
        int identityCalls = 0;
        // Accepts as the fixed identity does and counts the calls. A count of one shows that the
        // disturbance does not stop the signature check from running, so the refusal comes after
        // it.
        auto identity = [&](const std::string& path) {
            ++identityCalls;
            return fixedIdentity()(path);
        };
        EXPECT_TRUE(isInvalid([&] { verifier::verify(carrier, verifier::kDefaultMaximumBytes, hook, identity); })) << name;
        EXPECT_EQ(identityCalls, 1) << name << ": the hook runs before the signature check";
        EXPECT_TRUE(leftovers().empty()) << name;
    }
    // Without a change the same call succeeds, and the hook saw the copy's path and descriptor.
    std::string seenPath;
    auto result = verifier::verify(
        carrier, verifier::kDefaultMaximumBytes,
        [&](const std::string& path, std::int32_t fd) {
            seenPath = path;
            struct stat status {};
            ASSERT_EQ(fstat(fd, &status), 0);
            // The copy is readable by its owner and writable by nobody. The hooks above could
            // still write through the descriptor, because permissions are checked when a file is
            // opened.
            EXPECT_EQ(status.st_mode & 0777, 0400u);
        },
        fixedIdentity());
    EXPECT_EQ(result.resource, kReceipt);
    EXPECT_TRUE(seenPath.starts_with(home_.path() + "/tmp/corvane-receipt-verify.")) << seenPath;
    EXPECT_TRUE(seenPath.ends_with("/runtime-receipt.carrier")) << seenPath;
    EXPECT_TRUE(leftovers().empty());
}

// The first input passes the identity check and then fails because it is not a universal file. In
// the second the hook throws an ordinary runtime error, which must come out as the verifier's
// invalid error and must not skip the cleanup.
TEST_F(CarrierVerification, FailuresAfterTheSignatureCheckLeaveNothingBehind) {
    SKIP_WHEN_ROOT();
    Bytes notACarrier = bytesOf("not a universal file");
    EXPECT_TRUE(isInvalid([&] { verifier::verify(notACarrier, verifier::kDefaultMaximumBytes, {}, fixedIdentity()); }));
    EXPECT_TRUE(isInvalid([&] {
        verifier::verify(testing::carrierBytes(kReceipt), verifier::kDefaultMaximumBytes,
                         [](const std::string&, std::int32_t) { throw std::runtime_error("hook"); }, fixedIdentity());
    }));
    EXPECT_TRUE(leftovers().empty());
}

// The temporary directory itself has mode 0700; the fault lies one level up, where the group may
// write and could swap the inner directory. Looking at the last directory alone would miss this.
TEST_F(CarrierVerification, AWritableDirectoryOnTheWayFails) {
    SKIP_WHEN_ROOT();
    const std::string shared = home_.path() + "/shared";
    const std::string inner = shared + "/inner";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
    // Set with chmod because the umask may remove the group write bit from the mode given to
    // mkdir.
    ASSERT_EQ(chmod(shared.c_str(), 0770), 0);
    testing::ScopedEnvironment tmp("TMPDIR", inner);
    EXPECT_TRUE(isInvalid([&] { verifier::verify(testing::carrierBytes(kReceipt), verifier::kDefaultMaximumBytes, {}, fixedIdentity()); }));
    // Taking the group's access away makes the same call succeed, which ties the refusal to that
    // mode.
    ASSERT_EQ(chmod(shared.c_str(), 0700), 0);
    EXPECT_NO_THROW(verifier::verify(testing::carrierBytes(kReceipt), verifier::kDefaultMaximumBytes, {}, fixedIdentity()));
}

// The counterpart of the skips above. The fixed identity accepts everything and the carrier is
// well formed, so the refusal comes from the effective user ID.
TEST_F(CarrierVerification, ARootProcessIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "shows the refusal of root; runs when the suite runs as root";
    EXPECT_TRUE(isInvalid([&] {
        verifier::verify(testing::carrierBytes(kReceipt), verifier::kDefaultMaximumBytes, {}, fixedIdentity());
    }));
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace corvane
