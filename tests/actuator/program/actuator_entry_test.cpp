/*
 * Calls requesterActuatorMain inside the test process with replaceable modes and checks what it
 * prints and returns when a mode throws. A test starts from failingModes, swaps in the mode that
 * its argument selects and hands both to runEntry, which captures standard output. An error of an
 * unknown kind, even one that is no exception object, must end as one fixed line of JSON and
 * status 2, while a known reset failure or rebind refusal keeps its own reason.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "actuator/program/actuator_entry.hpp"
#include "actuator/runtime/runtime_succession.hpp"
#include "actuator/service/maintenance_output.hpp"
#include "actuator/service/reset_failure.hpp"
#include "platform/corvane_error.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

// The entry runs as a plain function here, so exitStatus is its return value and not that of a
// child process.
struct Printed {
    std::string standardOutput;
    int exitStatus = 0;
};

// The entry with every mode failing unless a case gives it one; what it prints and returns.
Printed runEntry(const std::vector<std::string>& arguments, const RequesterActuatorModes& modes) {
    ::testing::internal::CaptureStdout();
    // The entry has to catch whatever a mode throws. An exception that left it would skip the next
    // line, and standard output would stay captured.
    int status = requesterActuatorMain(arguments, modes);
    return Printed{::testing::internal::GetCapturedStdout(), status};
}

// All modes throw except runtimePinStatus, which answers "not_enrolled". A test replaces the one
// it is about, so a call that lands in another mode does not pass for a success.
RequesterActuatorModes failingModes() {
    RequesterActuatorModes modes;
    modes.runService = [](const std::string&) -> int { throw std::logic_error("not this mode"); };
    modes.eraseCustody = []() -> RequesterSecureEnclaveCleanupOutcome { throw std::logic_error("not this mode"); };
    modes.rebindRuntime = [](const std::string&) -> std::string { throw std::logic_error("not this mode"); };
    modes.runtimePinStatus = [] { return pinStatusObject("not_enrolled"); };
    modes.confirmAbsence = []() -> RequesterSecureEnclaveCleanupOutcome { throw std::logic_error("not this mode"); };
    return modes;
}

// Compared byte for byte, so the order of the keys and the newline at the end are part of what
// callers can rely on.
const char* const kResetInternalFailure =
    "{\"authorized\":false,\"error\":\"requester_reset_failed\",\"mac_admin_state_removed\":false,"
    "\"reason_code\":\"requester_reset_internal_failure\",\"retryable\":true}\n";

TEST(ActuatorEntry, AnEraseErrorThatIsNoResetFailureIsAnInternalFailure) {
    testing::TemporaryHome home;
    // The thrown int is no std::exception, so a handler for that type alone would let it through.
    // In the third case the mode itself succeeds and the failure comes only when its answer is
    // written, yet the caller must get the same line.
    const std::vector<std::pair<const char*, std::function<RequesterSecureEnclaveCleanupOutcome()>>> erasures{
        {"another domain", []() -> RequesterSecureEnclaveCleanupOutcome { throw CorvaneError("CorvaneOther", 4); }},
        {"not an exception", []() -> RequesterSecureEnclaveCleanupOutcome { throw 7; }},
        // Text that is not UTF-8 cannot be written as JSON.
        {"success that cannot be encoded",
         [] { return RequesterSecureEnclaveCleanupOutcome{{{"status", "\xff"}}, std::nullopt}; }},
    };
    for (const auto& [name, erase] : erasures) {
        RequesterActuatorModes modes = failingModes();
        modes.eraseCustody = erase;
        Printed printed = runEntry({"--requester-maintenance-reset"}, modes);
        EXPECT_EQ(printed.standardOutput, kResetInternalFailure) << name;
        EXPECT_EQ(printed.exitStatus, 2) << name;
    }
    // A reset failure keeps its own reason.
    RequesterActuatorModes modes = failingModes();
    modes.eraseCustody = []() -> RequesterSecureEnclaveCleanupOutcome {
        throw requesterResetError(RequesterResetFailure::lifecycleReset);
    };
    // find gives npos when the text is absent, so being unequal to npos means that the specific
    // reason was printed.
    EXPECT_NE(runEntry({"--requester-maintenance-reset"}, modes).standardOutput.find("requester_lifecycle_reset_failed"),
              std::string::npos);
}

TEST(ActuatorEntry, AThrownAbsenceProofIsUnconfirmed) {
    testing::TemporaryHome home;
    // In the second round confirmAbsence stays as failingModes made it and throws a
    // std::logic_error, so both a CorvaneError and an ordinary exception are covered.
    for (bool corvaneError : {true, false}) {
        RequesterActuatorModes modes = failingModes();
        if (corvaneError) {
            modes.confirmAbsence = []() -> RequesterSecureEnclaveCleanupOutcome { throw CorvaneError("CorvaneOther", 1); };
        }
        Printed printed = runEntry({"--requester-maintenance-absence-proof"}, modes);
        EXPECT_EQ(printed.standardOutput,
                  "{\"authorized\":false,\"error\":\"requester_absence_unconfirmed\",\"retryable\":true}\n");
        EXPECT_EQ(printed.exitStatus, 2);
    }
}

TEST(ActuatorEntry, ARebindErrorThatIsNoRefusalIsUnavailableAndRetryable) {
    testing::TemporaryHome home;
    // retryable is true here because an unknown error says nothing against the candidate: the same
    // request may succeed later.
    const char* const unavailable =
        "{\"authorized\":false,\"reason_code\":\"runtime_rebind_unavailable\",\"retryable\":true,\"status\":\"refused\"}\n";
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> rebinds{
        {"keychain error", [](const std::string&) -> std::string { throw CorvaneError("NSOSStatusErrorDomain", -36); }},
        {"not an exception", [](const std::string&) -> std::string { throw 7; }},
    };
    for (const auto& [name, rebind] : rebinds) {
        RequesterActuatorModes modes = failingModes();
        modes.rebindRuntime = rebind;
        Printed printed = runEntry({"--requester-runtime-rebind", "/candidate"}, modes);
        EXPECT_EQ(printed.standardOutput, unavailable) << name;
        EXPECT_EQ(printed.exitStatus, 2) << name;
    }
    RequesterActuatorModes modes = failingModes();
    // A refusal made by runtimeRebindError is a decision, not an outage. It keeps its own reason
    // code, and for a record conflict retryable turns to false.
    modes.rebindRuntime = [](const std::string&) -> std::string {
        throw runtimeRebindError(RequesterRuntimeRebindRefusal::recordConflict);
    };
    EXPECT_EQ(runEntry({"--requester-runtime-rebind", "/candidate"}, modes).standardOutput,
              "{\"authorized\":false,\"reason_code\":\"runtime_rebind_record_conflict\",\"retryable\":false,"
              "\"status\":\"refused\"}\n");
}

}  // namespace
}  // namespace corvane
