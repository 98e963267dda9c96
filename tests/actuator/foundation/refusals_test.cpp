/*
 * Checks that a refusal says little to the caller and more to the log. Each reply holds the
 * authorized flag and the given message, while the stage, operation, error domain and code go to a
 * captured log line. The capture has to exist before the calls whose lines it collects.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "actuator/foundation/refusals.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

TEST(Refusals, UseFailureHasExactlyTwoKeys) {
    for (std::string message : {"", "exact package use was rejected"}) {
        Json reply = useFailure(message);
        EXPECT_EQ(reply, (Json{{"authorized", false}, {"error", message}}));
        EXPECT_TRUE(reply["authorized"].is_boolean());
    }
}

TEST(Refusals, UseRefusalLogsOperationDomainAndCodeButRepliesWithTheMessageOnly) {
    testing::LogCapture capture;
    // The error's own text, "detail", appears neither in the reply nor in the log line expected
    // below.
    Json reply = useRefusal(CorvaneFailureStage::secretUseNotAuthorized, "exact_use_open_package",
                            CorvaneError("CorvaneExactUse", 12, "detail"), "exact package use was rejected");
    Json negative = useRefusal(CorvaneFailureStage::machineSetupNotAuthorized, "prepare",
                               CorvaneError("NSOSStatusErrorDomain", -25300), "m");
    Json foreign = useRefusal(CorvaneFailureStage::machineSetupNotAuthorized, "activate",
                              std::runtime_error("boom"), "m");
    EXPECT_EQ(reply, useFailure("exact package use was rejected"));
    EXPECT_EQ(negative, useFailure("m"));
    EXPECT_EQ(foreign, useFailure("m"));
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    // The check is the operation, an underscore, the domain, then "#" and the code.
    EXPECT_EQ(lines[0], "stage=secret_use_not_authorized check=exact_use_open_package_CorvaneExactUse#12");
    EXPECT_TRUE(lines[1].ends_with("#-25300"));
    // A std::runtime_error carries no domain or code, so a fixed domain and 0 stand in, and "boom"
    // is not logged.
    EXPECT_EQ(lines[2], "stage=machine_setup_not_authorized check=activate_CorvaneUnexpected#0");
}

TEST(Refusals, CountFormAndGenericLifecycleError) {
    testing::LogCapture capture;
    corvaneDiagnostic(CorvaneFailureStage::browserActionNotDelivered, "destination_ambiguous", 3);
    EXPECT_EQ(capture.lines().at(0), "stage=browser_action_not_delivered check=destination_ambiguous count=3");
    CorvaneError error = requesterLifecycleAuthenticationError();
    EXPECT_EQ(error.domain(), "CorvaneRequesterLifecycle");
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.description(), "requester lifecycle record could not be authenticated");
}

}  // namespace
}  // namespace corvane
