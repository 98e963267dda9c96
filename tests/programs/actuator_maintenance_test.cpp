#include <gtest/gtest.h>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

// Each case gets a private home; the program under test inherits it through the environment.
class ActuatorMaintenance : public ::testing::Test {
protected:
    testing::ProgramResult run(const std::vector<std::string>& arguments, const std::string& deviceOwner = "") {
        std::map<std::string, std::string> environment;
        if (!deviceOwner.empty()) environment["CORVANE_TEST_DEVICE_OWNER"] = deviceOwner;
        return testing::runProgram(CORVANE_ACTUATOR_PATH, arguments, {}, environment);
    }

    // Custody of both roles: a pending exact-use state with its unwrap key and a machine identity key.
    void enrollBothRoles() {
        saveUseState(Json{{"version", 1}, {"state", "pending"}, {"key_representation", useEncode(bytesOf("unwrap key"))}});
        storeKeyRepresentation(bytesOf("machine identity key"), requesterMachineIdentityKeyReference);
    }

    testing::TemporaryHome home;
};

TEST_F(ActuatorMaintenance, OnlyExactArgumentVectorsAreAddressed) {
    const std::vector<std::vector<std::string>> refused{
        {},
        {"--requester-actuator-xpc"},
        {"--requester-maintenance-reset", "now"},
        {"--requester-runtime-rebind"},
        {"--requester-runtime-pin-status", "x"},
        {"x", "--requester-runtime-pin-status"},
        {"--requester-maintenance-absence-proof", "--requester-maintenance-absence-proof"},
    };
    for (const auto& arguments : refused) {
        testing::ProgramResult result = run(arguments);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.standardError, "requester actuator requires an explicitly addressed runtime interface\n");
        EXPECT_EQ(result.standardOutput, "");
    }
}

TEST_F(ActuatorMaintenance, FreshMachineIsNotEnrolledAndProvablyEmpty) {
    testing::ProgramResult pins = run({"--requester-runtime-pin-status"});
    EXPECT_EQ(pins.standardOutput, "{\"authorized\":true,\"state\":\"not_enrolled\"}\n");
    EXPECT_EQ(pins.exitStatus, 0);
    testing::ProgramResult absence = run({"--requester-maintenance-absence-proof"});
    EXPECT_EQ(absence.standardOutput, "{\"authorized\":true,\"state\":\"all_absent\"}\n");
    EXPECT_EQ(absence.exitStatus, 0);
    // The running test build is no measured distribution, so it is not the pinned incumbent.
    testing::ProgramResult rebind = run({"--requester-runtime-rebind", home.path()});
    EXPECT_EQ(rebind.standardOutput,
              "{\"authorized\":false,\"reason_code\":\"runtime_rebind_incumbent_not_pinned\",\"retryable\":false,"
              "\"status\":\"refused\"}\n");
    EXPECT_EQ(rebind.exitStatus, 2);
}

TEST_F(ActuatorMaintenance, ResetNeedsTheDeviceOwner) {
    enrollBothRoles();
    for (const char* answer : {"deny", "cancel", "unavailable"}) {
        testing::ProgramResult result = run({"--requester-maintenance-reset"}, answer);
        EXPECT_EQ(result.standardOutput,
                  "{\"authorized\":false,\"error\":\"requester_reset_failed\",\"mac_admin_state_removed\":false,"
                  "\"reason_code\":\"requester_device_owner_authentication_failed\",\"retryable\":true}\n")
            << answer;
        EXPECT_EQ(result.exitStatus, 2) << answer;
    }
    // Nothing was touched by the refused resets.
    EXPECT_TRUE(keyReferenceExists(requesterMachineIdentityKeyReference));
    EXPECT_EQ(run({"--requester-maintenance-absence-proof"}).exitStatus, 2);
}

TEST_F(ActuatorMaintenance, ApprovedResetRemovesBothRolesAndAbsenceIsThenProven) {
    enrollBothRoles();
    testing::ProgramResult before = run({"--requester-maintenance-absence-proof"});
    EXPECT_EQ(before.standardOutput, "{\"authorized\":false,\"state\":\"all_absent\"}\n");
    EXPECT_EQ(before.exitStatus, 2);

    testing::ProgramResult reset = run({"--requester-maintenance-reset"}, "approve");
    EXPECT_EQ(reset.standardOutput,
              "{\"authorized\":true,\"mac_admin_state_removed\":false,\"requester_custody_removed\":true,"
              "\"roles_removed\":2,\"status\":\"removed\",\"vault_key_pins_preserved\":true}\n");
    EXPECT_EQ(reset.exitStatus, 0);

    testing::ProgramResult after = run({"--requester-maintenance-absence-proof"});
    EXPECT_EQ(after.standardOutput, "{\"authorized\":true,\"state\":\"all_absent\"}\n");
    EXPECT_EQ(after.exitStatus, 0);

    // A second reset finds nothing and says so.
    testing::ProgramResult again = run({"--requester-maintenance-reset"}, "approve");
    EXPECT_NE(again.standardOutput.find("\"roles_removed\":0,\"status\":\"absent\""), std::string::npos);
    EXPECT_EQ(again.exitStatus, 0);
}

TEST_F(ActuatorMaintenance, ServiceRefusesToStartFromAnUnmeasuredBuild) {
    testing::ProgramResult result = run({"--requester-actuator-xpc", home.path() + "/config.json"});
    EXPECT_EQ(result.standardError, "requester actuator runtime verification failed\n");
    EXPECT_EQ(result.exitStatus, 78);
}

}  // namespace
}  // namespace corvane
