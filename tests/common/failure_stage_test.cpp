/*
 * Checks that the listed failure stages turn into their raw text and back, and that a diagnostic
 * prints that text followed by the check it was given. The second test reads the printed lines
 * from a log capture, which has to exist before the first diagnostic is written.
 */
#include <gtest/gtest.h>

#include "common/failure_stage.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

TEST(FailureStage, RawValuesRoundTripAndNothingElseMaps) {
    for (auto stage : {CorvaneFailureStage::browserNotAdmitted, CorvaneFailureStage::machineSetupNotAuthorized,
                       CorvaneFailureStage::secretUseNotAuthorized, CorvaneFailureStage::browserActionNotDelivered,
                       CorvaneFailureStage::internalError, CorvaneFailureStage::runtimeNotVerified,
                       CorvaneFailureStage::commandNotDelivered, CorvaneFailureStage::coreAnswerNotDelivered}) {
        EXPECT_EQ(failureStageFromRawValue(rawValue(stage)), stage);
    }
    EXPECT_EQ(failureStageFromRawValue("corvane_internal_error"), CorvaneFailureStage::internalError);
    // The text has to match whole: "corvane_internal_error" maps to a stage, while the same text
    // without its prefix gives none.
    EXPECT_FALSE(failureStageFromRawValue("internal_error"));
    EXPECT_FALSE(failureStageFromRawValue(""));
}

TEST(FailureStage, DiagnosticLineCarriesTheCheckUnchanged) {
    testing::LogCapture capture;
    corvaneDiagnostic(CorvaneFailureStage::browserNotAdmitted, "peer_connection_refused");
    // The percent sign shows that the check is printed as data and not read as a format string.
    corvaneDiagnostic(CorvaneFailureStage::internalError, "with space é %s");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"stage=browser_not_admitted check=peer_connection_refused",
                                                         "stage=corvane_internal_error check=with space é %s"}));
}

}  // namespace
}  // namespace corvane
