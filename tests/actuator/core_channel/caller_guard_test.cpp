/*
 * Checks how a recorded description of a calling executable is compared with one observed later,
 * along with the number reading and signing-anchor rules tested beside it. The plain tests feed
 * tables of JSON values to the helpers. The fixture tests create a real file, build two equal
 * guards from its device and inode, let a case alter one or both, and then compare the verdict
 * with the expected one. The file has to exist before a guard is built, because the device and
 * inode are read from disk at that moment.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "actuator/core_channel/caller_guard.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/signing_identity.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

// A floating-point value counts only when it is whole, not negative and below 2^64: 7.0 reads as
// 7, while 7.5 and 18446744073709551616.0 give nothing. Text has to be plain decimal digits within
// the same range, so a sign, a leading space or a decimal point rules it out. Booleans and lists
// are not converted.
TEST(NumberValue, ReadsOnlyWhatIsExactlyAnUnsigned64BitValue) {
    const struct {
        Json value;
        // The optional keeps a genuine 0 apart from a value that could not be read, which matters
        // when the number is later compared as a uid or inode.
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {Json(0), 0},
        {Json(42), 42},
        {Json(std::uint64_t{18446744073709551615ULL}), 18446744073709551615ULL},
        {Json(-1), std::nullopt},
        {Json(7.0), 7},
        {Json(7.5), std::nullopt},
        {Json(-0.5), std::nullopt},
        {Json(-3.0), std::nullopt},
        {Json(18446744073709551616.0), std::nullopt},
        {Json(1e300), std::nullopt},
        {Json(std::numeric_limits<double>::infinity()), std::nullopt},
        {Json(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {Json("123"), 123},
        {Json("18446744073709551615"), 18446744073709551615ULL},
        {Json("18446744073709551616"), std::nullopt},
        {Json("-1"), std::nullopt},
        {Json("+1"), std::nullopt},
        {Json(" 1"), std::nullopt},
        {Json("1.0"), std::nullopt},
        {Json(""), std::nullopt},
        {Json(true), std::nullopt},
        {Json(nullptr), std::nullopt},
        {Json::array({1}), std::nullopt},
    };
    for (const auto& item : cases) EXPECT_EQ(numberValue(item.value), item.expected) << item.value.dump();
    // A bare nullptr yields no value rather than zero.
    EXPECT_EQ(numberValue(nullptr), std::nullopt);
}

// An expected anchor takes part only if it holds real text; blank text and "not set" count as
// absent. Those that remain must each equal the observed anchor, and at least one must be a team,
// requirement or leaf. So the identifier alone fails even though it is equal, while TEAM1 alone
// passes. Surrounding whitespace is ignored, but letter case is not.
TEST(SigningIdentityMatches, EveryExpectedAnchorMustMatchAndOneBesidesTheIdentifier) {
    // The observed side carries all four anchors, so a refusal in the table comes from what the
    // expected side asks for or leaves out.
    const Json observed{{"identifier", "app.example.agent"},
                        {"team_identifier", "TEAM1"},
                        {"designated_requirement", "anchor apple generic"},
                        {"authority_leaf", "Developer ID Application: Example"}};
    const struct {
        const char* name;
        Json expected;
        bool matches;
    } cases[] = {
        {"all anchors", observed, true},
        {"identifier alone", Json{{"identifier", "app.example.agent"}}, false},
        {"team alone", Json{{"team_identifier", "TEAM1"}}, true},
        {"team as team_id", Json{{"team_id", "TEAM1"}}, true},
        {"requirement as its text spelling", Json{{"designated_requirement_text", "anchor apple generic"}}, true},
        {"leaf alone", Json{{"authority_leaf", "Developer ID Application: Example"}}, true},
        {"another team", Json{{"identifier", "app.example.agent"}, {"team_identifier", "TEAM2"}}, false},
        {"another identifier", Json{{"identifier", "app.other"}, {"team_identifier", "TEAM1"}}, false},
        {"anchors not set", Json{{"identifier", "not set"}, {"team_identifier", "not set"}, {"authority_leaf", " "}}, false},
        {"identifier not set beside a team", Json{{"identifier", "not set"}, {"team_identifier", "TEAM1"}}, true},
        {"no anchors", Json::object(), false},
        {"trimmed", Json{{"team_identifier", " TEAM1\n"}}, true},
        {"case matters", Json{{"team_identifier", "team1"}}, false},
    };
    for (const auto& item : cases) EXPECT_EQ(signingIdentityMatches(item.expected, observed), item.matches) << item.name;
    // An observed team under the other spelling is read when the expected spelling is empty there.
    EXPECT_TRUE(signingIdentityMatches(Json{{"team_identifier", "T"}}, Json{{"team_id", "T"}}));
    // The requirement also has two spellings, and they are matched across the two sides just as
    // the team is.
    EXPECT_TRUE(signingIdentityMatches(Json{{"designated_requirement", "R"}}, Json{{"designated_requirement_text", "R"}}));
    // An observed value that is not an object offers no anchors, so an expected team has nothing
    // to equal.
    EXPECT_FALSE(signingIdentityMatches(Json{{"team_identifier", "T"}}, Json::array()));
}

// Three parts are needed together: an identifier, a team, and either a requirement or a leaf.
// Dropping one of them fails, as with identifier and leaf without a team. The text "not set"
// counts as missing although it is not empty.
TEST(SigningAnchorIsUpdateStable, NeedsIdentifierTeamAndRequirementOrLeaf) {
    const struct {
        Json identity;
        bool stable;
    } cases[] = {
        {Json{{"identifier", "i"}, {"team_identifier", "t"}, {"designated_requirement", "r"}}, true},
        {Json{{"identifier", "i"}, {"team_id", "t"}, {"authority_leaf", "l"}}, true},
        {Json{{"identifier", "i"}, {"team_identifier", "t"}, {"designated_requirement_text", "r"}}, true},
        {Json{{"identifier", "i"}, {"team_identifier", "t"}}, false},
        {Json{{"team_identifier", "t"}, {"authority_leaf", "l"}}, false},
        {Json{{"identifier", "i"}, {"authority_leaf", "l"}}, false},
        {Json{{"identifier", "i"}, {"team_identifier", "not set"}, {"authority_leaf", "l"}}, false},
    };
    for (const auto& item : cases) EXPECT_EQ(signingAnchorIsUpdateStable(item.identity), item.stable) << item.identity.dump();
}

// Provides a real file and a symbolic link to it, so that device, inode and path resolution come
// from the file system and not from invented numbers.
class GuardComparison : public ::testing::Test {
protected:
    // The file is written here, before a test body runs, because guard() reads its identity from
    // disk. The link points at the same file, so both names resolve to one inode.
    GuardComparison() {
        testing::writeTextFile(path_, "program", 0700);
        ::symlink(path_.c_str(), link_.c_str());
    }

    // Returns a fresh, complete guard on each call, so a test can alter one copy without touching
    // the other. The digest is a fixed text, not the hash of the file's content, which lets a case
    // simulate changed content by swapping the digest alone.
    Json guard() const {
        // The result is dereferenced without a check, so path_ must still name an existing file
        // when this runs.
        FileIdentity file = *fileIdentity(path_);
        return Json{{"local_uid", 1000},
                    {"platform", "macos"},
                    {"requester_profile_id", "profile-1"},
                    {"stable_executable_kind", "executable"},
                    {"stable_executable_identity", path_},
                    {"stable_executable_path", path_},
                    {"stable_executable_realpath", path_},
                    {"stable_executable_basename", "agent"},
                    {"command_sha256", std::string(64, '0')},
                    {"stable_executable_device", file.device},
                    {"stable_executable_inode", file.inode},
                    {"stable_executable_sha256", kDigestA}};
    }

    // Holds an identifier, a team and a requirement, the combination that counts as update-stable.
    // Passing another team gives an identity that differs in that one anchor.
    static Json stableIdentity(const std::string& team = "TEAM1") {
        return Json{{"verified", true},
                    {"identifier", "app.example.agent"},
                    {"team_identifier", team},
                    {"designated_requirement", "anchor apple generic"}};
    }

    // The content cases need only two digests that differ; neither is computed from the file.
    static constexpr const char* kDigestA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    static constexpr const char* kDigestB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

    // Must stay declared before path_ and link_: members are initialised in declaration order, and
    // both of those are built from this directory.
    testing::TemporaryDirectory directory_;
    // The directory is resolved first because a temporary directory can itself sit behind a link,
    // as /var does on macOS. Otherwise the recorded realpath could be spelled differently from the
    // resolved one.
    std::string path_ = resolvedFilePath(directory_.path()) + "/agent";
    std::string link_ = directory_.file("agent-link");
};

// A blank or missing expected uid, platform, profile or identity is skipped, so an expected
// platform of "" admits "linux". The kind and the device are not optional in this way: an empty
// kind or an erased device refuses the caller.
TEST_F(GuardComparison, FieldsAreComparedOnlyWhereTheExpectedGuardSetsThem) {
    const struct {
        const char* name;
        // Edits both guards in place before they are compared. A std::function is needed because
        // one case captures the fixture to reach link_.
        std::function<void(Json& expected, Json& observed)> change;
        bool admitted;
    } cases[] = {
        {"same guard", [](Json&, Json&) {}, true},
        {"another uid", [](Json&, Json& o) { o["local_uid"] = 1001; }, false},
        {"uid as text in the expected guard", [](Json& e, Json&) { e["local_uid"] = "1000"; }, true},
        {"expected uid missing", [](Json& e, Json& o) { e.erase("local_uid"); o["local_uid"] = 5; }, true},
        {"observed uid negative", [](Json&, Json& o) { o["local_uid"] = -1; }, false},
        {"another platform", [](Json&, Json& o) { o["platform"] = "linux"; }, false},
        {"empty expected platform", [](Json& e, Json& o) { e["platform"] = ""; o["platform"] = "linux"; }, true},
        {"another profile", [](Json&, Json& o) { o["requester_profile_id"] = "profile-2"; }, false},
        {"empty expected profile", [](Json& e, Json& o) { e["requester_profile_id"] = " "; o["requester_profile_id"] = "x"; }, true},
        {"empty expected kind", [](Json& e, Json&) { e["stable_executable_kind"] = ""; }, false},
        {"kind other than executable", [](Json& e, Json& o) { e["stable_executable_kind"] = "bundle"; o["stable_executable_kind"] = "bundle"; }, false},
        {"basename in another letter case", [](Json& e, Json&) { e["stable_executable_basename"] = "AGENT"; }, true},
        {"another basename", [](Json&, Json& o) { o["stable_executable_basename"] = "other"; }, false},
        {"another identity", [](Json&, Json& o) { o["stable_executable_identity"] = "/elsewhere/agent"; }, false},
        {"empty expected identity", [](Json& e, Json& o) { e["stable_executable_identity"] = ""; o["stable_executable_identity"] = "/x"; }, true},
        {"expected realpath given as a link", [this](Json& e, Json&) { e["stable_executable_realpath"] = link_; }, true},
        {"another realpath", [](Json&, Json& o) { o["stable_executable_realpath"] = "/usr/bin/true"; }, false},
        {"another inode", [](Json&, Json& o) { o["stable_executable_inode"] = o["stable_executable_inode"].get<std::uint64_t>() + 1; }, false},
        {"inode as text", [](Json& e, Json&) { e["stable_executable_inode"] = std::to_string(e["stable_executable_inode"].get<std::uint64_t>()); }, true},
        {"no device", [](Json& e, Json&) { e.erase("stable_executable_device"); }, false},
        {"signing identity on one side", [](Json&, Json& o) { o["stable_macos_signing_identity"] = stableIdentity(); }, false},
        {"matching identities and file", [](Json& e, Json& o) { e["stable_macos_signing_identity"] = o["stable_macos_signing_identity"] = stableIdentity(); }, true},
        {"update-stable identities, new inode",
         [](Json& e, Json& o) {
             // Both sides get the same identity, and the next line then makes the inode differ.
             // Admission therefore rests on the signature, which lets a replaced file keep its
             // approval.
             e["stable_macos_signing_identity"] = o["stable_macos_signing_identity"] = stableIdentity();
             o["stable_executable_inode"] = 1;
         },
         true},
        {"identities matching by identifier only, new inode",
         [](Json& e, Json& o) {
             // An identifier without a team, requirement or leaf does not match, so nothing makes
             // up for the changed inode.
             e["stable_macos_signing_identity"] = Json{{"identifier", "app.example.agent"}};
             o["stable_macos_signing_identity"] = stableIdentity();
             o["stable_executable_inode"] = 1;
         },
         false},
        {"identities matching by identifier only, same file",
         [](Json& e, Json& o) {
             // Device, inode and digest still agree here, yet the caller is refused. Agreement on
             // the file does not make up for a recorded identity that fails to match.
             e["stable_macos_signing_identity"] = Json{{"identifier", "app.example.agent"}};
             o["stable_macos_signing_identity"] = stableIdentity();
         },
         false},
        {"another team",
         [](Json& e, Json& o) {
             // Apart from the team, the two guards are equal, so the refusal comes from that
             // anchor alone.
             e["stable_macos_signing_identity"] = stableIdentity();
             o["stable_macos_signing_identity"] = stableIdentity("TEAM2");
         },
         false},
        {"same file, other content", [](Json&, Json& o) { o["stable_executable_sha256"] = kDigestB; }, false},
        {"same file, content unreadable now", [](Json&, Json& o) { o.erase("stable_executable_sha256"); }, false},
        // Approved before digests were recorded: an unsigned caller is approved again first, while a
        // signature still covers a signed caller's bytes.
        {"unsigned, approved before digests were", [](Json& e, Json&) { e.erase("stable_executable_sha256"); }, false},
        {"signed, approved before digests were",
         [](Json& e, Json& o) {
             // Only the recorded digest goes; the observed guard keeps its own. The same removal
             // without identities is refused in the case above.
             e.erase("stable_executable_sha256");
             e["stable_macos_signing_identity"] = o["stable_macos_signing_identity"] = stableIdentity();
         },
         true},
        {"update-stable identities, new file and content",
         [](Json& e, Json& o) {
             // Inode and digest both differ below, as they do after an update installs a new
             // binary. The matching update-stable identity still admits it, whereas without
             // identities a changed digest is refused even for the same inode.
             e["stable_macos_signing_identity"] = o["stable_macos_signing_identity"] = stableIdentity();
             o["stable_executable_inode"] = 1;
             e["stable_executable_sha256"] = kDigestA;
             o["stable_executable_sha256"] = kDigestB;
         },
         true},
    };
    for (const auto& item : cases) {
        // Both guards are rebuilt for each case, so edits from one row cannot leak into the next.
        Json expected = guard();
        Json observed = guard();
        item.change(expected, observed);
        EXPECT_EQ(callerGuardAdmits(expected, observed), item.admitted) << item.name;
    }
}

// An empty expected realpath is refused here, unlike the empty identity that callerGuardAdmits
// skips.
TEST_F(GuardComparison, TheStrongMatchResolvesTheExpectedPathNow) {
    Json expected = guard();
    Json observed = guard();
    expected["stable_executable_realpath"] = "";
    EXPECT_FALSE(strongExecutableGuardMatches(expected, observed));
    // A realpath that no longer resolves to the observed file is a different executable.
    expected = guard();
    expected["stable_executable_realpath"] = link_;
    // The old link has to go first, since symlink() fails when the name already exists. Both calls
    // are asserted because, with the link still pointing at the original file, the final
    // expectation would test nothing new. The expected text stays the same; only what it resolves
    // to changes.
    ASSERT_EQ(::unlink(link_.c_str()), 0);
    ASSERT_EQ(::symlink("/usr/bin/true", link_.c_str()), 0);
    EXPECT_FALSE(strongExecutableGuardMatches(expected, observed));
}

// The result is an array in each of these cases, so a malformed setting reads as an empty list.
TEST(TrustedBridgeIdentities, OnlyAListOfObjects) {
    const Json bridge{{"stable_executable_realpath", "/x"}};
    EXPECT_EQ(trustedBridgeIdentities(Json{{"trusted_corvane_bridge_identities", Json::array({bridge})}}),
              Json::array({bridge}));
    // One entry that is not an object discards the whole list, including the valid entry beside
    // it.
    EXPECT_EQ(trustedBridgeIdentities(Json{{"trusted_corvane_bridge_identities", Json::array({bridge, "x"})}}),
              Json::array());
    // A single object is not wrapped into a list of one.
    EXPECT_EQ(trustedBridgeIdentities(Json{{"trusted_corvane_bridge_identities", bridge}}), Json::array());
    EXPECT_EQ(trustedBridgeIdentities(Json::object()), Json::array());
    EXPECT_EQ(trustedBridgeIdentities(Json::array()), Json::array());
}

}  // namespace
}  // namespace corvane
