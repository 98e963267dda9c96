/*
 * Runs the actuator program as a separate process with its maintenance arguments and compares what
 * it prints and its exit status with exact expected text. The fixture gives each test a temporary
 * home. A test first writes custody items there from its own process, then starts the program,
 * which finds the same items, and afterwards loads them again to see what a reset left. Custody
 * must therefore be stored before the program is run. The absence proof is asked before and after
 * several resets, so that its success can be credited to the reset.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/service/maintenance_output.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/runtime_custody.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/without_system_bus.hpp"

namespace corvane {
namespace {

// Each case gets a private home; the program under test inherits it through the environment.
class ActuatorMaintenance : public ::testing::Test {
protected:
    // An empty deviceOwner leaves the variable out of the map instead of passing it empty. The
    // polkit test relies on this: with no scripted answer, the program has to ask polkit itself.
    testing::ProgramResult run(const std::vector<std::string>& arguments, const std::string& deviceOwner = "") {
        std::map<std::string, std::string> environment;
        if (!deviceOwner.empty()) environment["CORVANE_TEST_DEVICE_OWNER"] = deviceOwner;
        return testing::runProgram(CORVANE_ACTUATOR_PATH, arguments, {}, environment);
    }

    // Custody of both roles: a pending exact-use state with its unwrap key and a machine identity key.
    void enrollBothRoles() {
        // This state alone makes up one of the two roles a reset counts; the key stored next is
        // the other. No vault pins are stored, unlike in enrollWithPins.
        saveUseState(Json{{"version", 1}, {"state", "pending"}, {"key_representation", useEncode(bytesOf("unwrap key"))}});
        storeKeyRepresentation(bytesOf("machine identity key"), requesterMachineIdentityKeyReference);
    }

    void enrollWithPins() { testing::storeCustodyHoldingVaultPins(pins_); }

    // The status is fixed at "removed", so a caller expecting zero roles must replace it with
    // "absent". The comparison is of whole strings, so key order and the closing newline count
    // too.
    static std::string resetPrinted(int rolesRemoved, bool pinsPreserved) {
        return "{\"authorized\":true,\"mac_admin_state_removed\":false,\"requester_custody_removed\":true,"
               "\"roles_removed\":" + std::to_string(rolesRemoved) + ",\"status\":\"removed\",\"vault_key_pins_preserved\":" +
               (pinsPreserved ? "true" : "false") + "}\n";
    }

    const Json pins_ = testing::sampleVaultPins();
    testing::TemporaryHome home;
};

// Items written meanwhile are sealed for another machine identifier: the programs, on this
// machine's own, find them damaged, as after /etc/machine-id changed.
class SealedForAnotherMachine {
public:
    // The override lives in the test's process alone. The program is another process and keeps
    // using the machine's own identifier, which is why it cannot open what was sealed here.
    SealedForAnotherMachine() { secure_enclave::setMachineIdentifierForTesting("another machine's identifier"); }
    // Clears the override and does not restore an earlier one, so instances must not be nested:
    // the inner one's end would also end the outer one's effect.
    ~SealedForAnotherMachine() { secure_enclave::setMachineIdentifierForTesting(std::nullopt); }
    // A copy would clear the identifier at its own destruction while the original still seemed to
    // hold it.
    SealedForAnotherMachine(const SealedForAnotherMachine&) = delete;
    SealedForAnotherMachine& operator=(const SealedForAnotherMachine&) = delete;
};

// Both answers carry the state "all_absent": it names what was asked, and only "authorized" tells
// whether it was confirmed.
const char* const kAbsent = "{\"authorized\":true,\"state\":\"all_absent\"}\n";
const char* const kNotConfirmed = "{\"authorized\":false,\"state\":\"all_absent\"}\n";

TEST_F(ActuatorMaintenance, OnlyExactArgumentVectorsAreAddressed) {
    // Each vector is one step away from an accepted one or holds nothing: a missing path, an extra
    // argument, a word in front, or the same option twice. Accepting any of them would mean the
    // program matches options loosely.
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
        // Only the beginning is compared, so further text may follow the refusal on standard
        // error.
        EXPECT_TRUE(result.standardError.starts_with("requester actuator requires an explicitly addressed runtime interface\n"))
            << result.standardError;
        // A caller that parses standard output must find no reply there when the arguments were
        // not understood.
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
    // The home holds no build to rebind to, yet the reason names the incumbent: the running build
    // is judged before the candidate.
    EXPECT_EQ(rebind.standardOutput,
              "{\"authorized\":false,\"reason_code\":\"runtime_rebind_incumbent_not_pinned\",\"retryable\":false,"
              "\"status\":\"refused\"}\n");
    EXPECT_EQ(rebind.exitStatus, 2);
}

std::string resetRefused(bool retryable) {
    return std::string("{\"authorized\":false,\"error\":\"requester_reset_failed\",\"mac_admin_state_removed\":false,"
                       "\"reason_code\":\"requester_device_owner_authentication_failed\",\"retryable\":") +
           (retryable ? "true" : "false") + "}\n";
}

// A refusal or a dismissed prompt may be answered otherwise next time; a device owner who cannot be
// asked at all cannot, and the reset says why.
TEST_F(ActuatorMaintenance, ResetNeedsTheDeviceOwner) {
    enrollBothRoles();
    // An empty `said` means standard error must stay empty; otherwise it is the text that follows
    // the common notice.
    const struct {
        const char* answer;
        bool retryable;
        const char* said;
    } cases[] = {
        {"deny", true, ""},
        {"cancel", true, ""},
        {"unavailable", false, "device-owner authentication cannot be evaluated\n"},
    };
    for (const auto& c : cases) {
        testing::ProgramResult result = run({"--requester-maintenance-reset"}, c.answer);
        EXPECT_EQ(result.standardOutput, resetRefused(c.retryable)) << c.answer;
        EXPECT_EQ(result.standardError, *c.said == 0 ? "" : kDeviceOwnerUnaskableNotice + std::string(c.said)) << c.answer;
        EXPECT_EQ(result.exitStatus, 2) << c.answer;
    }
    // Nothing was touched by the refused resets.
    EXPECT_TRUE(keyReferenceExists(requesterMachineIdentityKeyReference));
    // Exit status 2 here means absence is still not confirmed, so the custody outlived all three
    // refusals.
    EXPECT_EQ(run({"--requester-maintenance-absence-proof"}).exitStatus, 2);
}

// As root, on a machine where polkit is not reachable, the real program asks polkit itself: it
// answers at once that the device owner cannot be asked, why, and that a retry will not help.
TEST_F(ActuatorMaintenance, AResetWherePolkitIsNotReachableSaysTheOwnerCannotBeAsked) {
    enrollBothRoles();
    // The expected reason depends on the machine running the test: without an executable pkcheck
    // the program names that, and not polkit, as the cause.
    const std::string why = ::access("/usr/bin/pkcheck", X_OK) == 0
                                ? "device-owner authentication cannot be evaluated: polkit is not reachable\n"
                                : "device-owner authentication cannot be evaluated: pkcheck is not installed\n";
    // The checks return as bits of one number, so several failures show at once: a wrong line on
    // standard error (2) with a wrong exit status (4) gives 6.
    const int failures = testing::withoutSystemBus([&] {
        testing::ProgramResult result = run({"--requester-maintenance-reset"});
        int failed = 0;
        if (result.standardOutput != resetRefused(false)) failed |= 1;
        if (result.standardError != kDeviceOwnerUnaskableNotice + why) failed |= 2;
        if (result.exitStatus != 2) failed |= 4;
        // The number says which check failed but not what was printed, so the program's own text
        // is written out here.
        if (failed != 0) std::fprintf(stderr, "out: %serr: %s", result.standardOutput.c_str(), result.standardError.c_str());
        return failed;
    });
    EXPECT_EQ(failures, 0) << "1: the reply, 2: the line on standard error, 4: the exit status; -1: no namespace";
    EXPECT_TRUE(keyReferenceExists(requesterMachineIdentityKeyReference));
}

TEST_F(ActuatorMaintenance, ApprovedResetRemovesBothRolesAndAbsenceIsThenProven) {
    enrollBothRoles();
    // The proof has to fail while custody exists; otherwise its success after the reset would show
    // nothing.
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
    // Repeating a reset is no error: zero roles give the status "absent", still with exit status
    // 0.
    EXPECT_NE(again.standardOutput.find("\"roles_removed\":0,\"status\":\"absent\""), std::string::npos);
    EXPECT_EQ(again.exitStatus, 0);
}

TEST_F(ActuatorMaintenance, ApprovedResetKeepsThePinsInTheVacantRecords) {
    enrollWithPins();
    testing::ProgramResult reset = run({"--requester-maintenance-reset"}, "approve");
    EXPECT_EQ(reset.standardOutput, resetPrinted(2, true));
    EXPECT_EQ(reset.exitStatus, 0);
    // The reset does not delete the lifecycle record but leaves a vacant one carrying the pins.
    // The exact-use state likewise turns vacant and keeps its vault identifier beside them.
    EXPECT_EQ(loadRequesterLifecycleRecord(), vacantRequesterLifecyclePreservingManifestPin(Json{{"vault_pins", pins_}}));
    EXPECT_EQ(loadUseState().value(),
              (Json{{"version", 1}, {"state", "vacant"}, {"vault_id", "vault-1"}, {"vault_pins", pins_}}));
}

// Custody that is there but cannot be read is not proven absent; the device owner's erase clears it,
// and keeps no pin of what it could not read.
TEST_F(ActuatorMaintenance, UnreadableCustodyIsNotAbsentAndAnApprovedResetClearsIt) {
    // `rolesRemoved` is the count the reset must print, and `useStateKept` tells whether an
    // exact-use state with its pins must still load afterwards.
    struct Case {
        std::string name;
        std::function<void()> custody;
        int rolesRemoved;
        bool useStateKept;
    };
    const std::vector<Case> cases{
        {"an interrupted store: a high water one generation ahead of its envelope",
         [&] {
             // Enrolling comes first because the high water stored below has to replace the one
             // belonging to that enrollment. In the opposite order the mismatch could be
             // overwritten.
             enrollWithPins();
             const Json ahead{{"type", kRequesterLifecycleHighWaterType},
                              {"version", 1},
                              {"generation", 2},
                              {"record_sha256", std::string(64, 'e')}};
             storeKeychainData(canonicalJSONData(ahead), requesterLifecycleHighWaterKeyReference, nullptr);
         },
         2, true},
        {"every item sealed for another machine",
         [&] {
             // It needs a name: an unnamed temporary would be destroyed at the end of its own
             // statement, before anything was sealed.
             SealedForAnotherMachine elsewhere;
             enrollWithPins();
         },
         2, false},
        {"only an exact-use state sealed for another machine",
         [&] {
             SealedForAnotherMachine elsewhere;
             saveUseState(Json{{"version", 1}, {"state", "vacant"}, {"vault_id", "vault-1"}, {"vault_pins", pins_}});
         },
         1, false},
        {"only a vacant record sealed for another machine",
         [&] {
             SealedForAnotherMachine elsewhere;
             storeRequesterLifecycleRecordAtomically(vacantRequesterLifecyclePreservingManifestPin(Json{{"vault_pins", pins_}}));
         },
         0, false},
        {"only a lifecycle item that is no JSON",
         [] { storeKeychainData(bytesOf("not a record"), requesterLifecycleKeyReference, nullptr); }, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case, made before its custody is stored, keeps the leftovers of
        // one case from deciding the next.
        testing::TemporaryHome caseHome;
        c.custody();
        testing::ProgramResult before = run({"--requester-maintenance-absence-proof"});
        EXPECT_EQ(before.standardOutput, kNotConfirmed);
        EXPECT_EQ(before.exitStatus, 2);

        testing::ProgramResult reset = run({"--requester-maintenance-reset"}, "approve");
        // The pins count as not preserved even in the first case, where the exact-use state keeps
        // its copy, because the lifecycle record could not be read.
        std::string expected = resetPrinted(c.rolesRemoved, false);
        // The nine characters replaced include both quotes. They make the search pass over
        // "requester_custody_removed" and "roles_removed" and stop at the status value.
        if (c.rolesRemoved == 0) expected.replace(expected.find("\"removed\""), 9, "\"absent\"");
        EXPECT_EQ(reset.standardOutput, expected);
        EXPECT_EQ(reset.exitStatus, 0);

        // The vacant record holds no pin of the record that did not load.
        EXPECT_EQ(loadRequesterLifecycleRecord(), vacantRequesterLifecyclePreservingManifestPin(std::nullopt));
        EXPECT_FALSE(keyReferenceExists(requesterLifecycleHighWaterKeyReference));
        EXPECT_FALSE(keyReferenceExists(requesterMachineIdentityKeyReference));
        if (c.useStateKept) {
            EXPECT_EQ(loadUseState().value()["vault_pins"], pins_);
        } else {
            // An exact-use state that could not be read is gone altogether, not replaced by a
            // vacant one.
            EXPECT_FALSE(loadUseState().has_value());
        }
        // The vacant lifecycle record checked above is still stored, so this also shows that a
        // readable vacant record does not stand against absence.
        testing::ProgramResult after = run({"--requester-maintenance-absence-proof"});
        EXPECT_EQ(after.standardOutput, kAbsent);
        EXPECT_EQ(after.exitStatus, 0);
    }
}

TEST_F(ActuatorMaintenance, ServiceRefusesToStartFromAnUnmeasuredBuild) {
    // The reason goes to the diagnostics (here a log file, as a journal would take it; on a machine
    // without one it would follow on standard error): standard error itself holds the refusal alone.
    testing::ScopedEnvironment log("CORVANE_TEST_LOG_FILE", home.path() + "/actuator.log");
    // No config.json is written in this home. The expected line speaks of runtime verification, so
    // the refusal does not depend on a configuration being there.
    testing::ProgramResult result = run({"--requester-actuator-xpc", home.path() + "/config.json"});
    EXPECT_EQ(result.standardError, "requester actuator runtime verification failed\n");
    // Unlike the status 2 of the refusals above, this one sets a failed service start apart from a
    // refused maintenance command.
    EXPECT_EQ(result.exitStatus, 78);
}

}  // namespace
}  // namespace corvane
