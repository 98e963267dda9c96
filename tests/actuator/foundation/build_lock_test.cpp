#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "actuator/foundation/custody_marker.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownCorvaneError;

// Custody locked to a previously signed build can only be seen from a signed running build. The
// test program therefore runs a copy of itself, signed by another team under the actuator's
// identifier, against a marker recorded for the actuator of the test team; the copy runs the
// DISABLED_ checks below, which do nothing in an ordinary run.
constexpr const char* kChildSwitch = "CORVANE_BUILD_LOCK_CHECKS";
constexpr const char* kActuatorIdentifier = "app.corvane.requester.actuator";
constexpr std::string_view kPresentItem = "app.corvane.test.present.v1";
constexpr std::string_view kAbsentItem = "app.corvane.test.absent.v1";

bool inLockedCopy() { return std::getenv(kChildSwitch) != nullptr; }

std::string ownExecutable() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}

TEST(CustodyLockedToPreviousBuild, SilentReadsRefuseInALockedBuild) {
    testing::TemporaryHome home;
    testing::TemporaryDirectory programs;

    storeKeychainData(bytesOf("present"), kPresentItem, nullptr);
    storeRequesterLifecycleRecordAtomically(vacantRequesterLifecyclePreservingManifestPin(std::nullopt));
    std::string recorded = programs.file("recorded-actuator");
    testing::copyFile(CORVANE_TEST_IDLE_PATH, recorded);
    testing::signForTest(recorded, kActuatorIdentifier, &testing::TestPki::shared().developerIdApplication());
    recordRequesterCustodyMarker(recorded);

    std::string locked = programs.file("locked-copy");
    testing::copyFile(ownExecutable(), locked);
    testing::signForTest(locked, kActuatorIdentifier, &testing::TestPki::shared().wrongTeam());

    testing::ProgramResult result = testing::runProgram(
        locked, {"--gtest_filter=CustodyLockedToPreviousBuild.DISABLED_*", "--gtest_also_run_disabled_tests"}, "",
        {{kChildSwitch, "1"}});
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    EXPECT_NE(result.standardOutput.find("[  PASSED  ] 2 tests"), std::string::npos) << result.standardOutput;
}

TEST(CustodyLockedToPreviousBuild, DISABLED_KeychainReadsInTheLockedCopy) {
    if (!inLockedCopy()) GTEST_SKIP();
    ASSERT_TRUE(requesterCustodyLockedToPreviousBuild());

    CorvaneError refused = thrownCorvaneError([] { loadKeyRepresentation(kPresentItem, nullptr); });
    EXPECT_TRUE(refused.is("NSOSStatusErrorDomain", -25308));
    EXPECT_EQ(refused.description(), "requester custody is locked to a previously signed build");

    // An absent item is reported as absent: the lock check is skipped.
    CorvaneError absent = thrownCorvaneError([] { loadKeyRepresentation(kAbsentItem, nullptr); });
    EXPECT_TRUE(absent.is("NSOSStatusErrorDomain", -25300));
    EXPECT_EQ(absent.description(), "Secure Enclave key reference was not found");

    // A caller's own context reaches the item.
    auto context = std::make_shared<local_auth::LocalAuthenticationContext>();
    EXPECT_EQ(textOf(loadKeyRepresentation(kPresentItem, context)), "present");
}

TEST(CustodyLockedToPreviousBuild, DISABLED_CustodyRecordStateInTheLockedCopy) {
    if (!inLockedCopy()) GTEST_SKIP();
    EXPECT_EQ(requesterCustodyRecordState(nullptr).inaccessibleStatus(), keychain::errSecInteractionNotAllowed);
    auto context = std::make_shared<local_auth::LocalAuthenticationContext>();
    EXPECT_EQ(requesterCustodyRecordState(context).readableRecord(),
              vacantRequesterLifecyclePreservingManifestPin(std::nullopt));
}

}  // namespace
}  // namespace corvane
