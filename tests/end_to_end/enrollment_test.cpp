#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "actuator/foundation/setup_fault_point.hpp"
#include "tests/end_to_end/main_job_fixture.hpp"
#include "tests/programs/controller_lines.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

using testing::MainJob;
using testing::ProgramResult;
using testing::outputLines;

// A development invitation is open for five minutes; moving both clocks this far puts it behind.
constexpr std::int64_t kPastItsInvitationMillis = 400'000;

std::size_t verdictCount(testing::DevelopmentCore& core, const std::string& verdict) {
    const Json journal = core.journal();
    return static_cast<std::size_t>(std::count_if(journal.begin(), journal.end(), [&](const Json& entry) {
        return textField(entry, "verdict") == verdict;
    }));
}

bool capturedAnywhere(const std::vector<std::string>& files, const std::string& text) {
    return std::any_of(files.begin(), files.end(),
                       [&](const std::string& file) { return testing::readTextFile(file).find(text) != std::string::npos; });
}

// From an empty machine to an enrolled one through the lifecycle client, with the core as the
// administrator and the signer device; the enrolled machine then opens machine sessions, pairs an
// agent and relays its request; the maintenance commands then remove custody and prove it gone,
// and the machine can be enrolled again.
TEST_F(MainJob, EnrollmentFromScratchThenResetAndAbsenceProof) {
    EXPECT_EQ(machine->runActuator({"--requester-runtime-pin-status"}).standardOutput,
              "{\"authorized\":true,\"state\":\"not_enrolled\"}\n");
    ASSERT_TRUE(machine->startService());

    const ProgramResult enrollment = machine->enroll();
    ASSERT_EQ(enrollment.exitStatus, 0) << enrollment.standardError;
    const Json enrolled = readJSONOrThrow(enrollment.standardOutput);
    EXPECT_EQ(enrolled["status"], "completed");
    EXPECT_EQ(enrolled["vault_name"], "Development vault");
    const std::string machineID = textField(enrolled["machine_seed"], "machine_seed_id");
    EXPECT_TRUE(machineID.starts_with("seeded_machine_")) << enrollment.standardOutput;
    // The administrator's ceremony approved the claim as it arrived: one request, answered
    // "completed" with the authorization the lifecycle client activated.
    std::vector<std::string> verdicts;
    for (const Json& entry : machine->core().journal()) verdicts.push_back(textField(entry, "verdict"));
    EXPECT_EQ(verdicts, (std::vector<std::string>{"claim_submitted"}));
    EXPECT_EQ(machine->runActuator({"--requester-runtime-pin-status"}).standardOutput,
              "{\"authorized\":true,\"state\":\"active\"}\n");

    // The enrolled machine's own key opens a session at the core, and the profile the core's
    // signer device authorizes is installed: the agent's request reaches the core proven.
    approvingAgents();
    const ProgramResult agent = machine->agent(
        {readJSONOrThrow(testing::kControllerPingLine), connectRequest(), mcpRequest("GET", "/v1/services", nullptr)});
    EXPECT_EQ(agent.exitStatus, 0) << agent.standardError;
    const std::vector<std::string> replies = outputLines(agent.standardOutput);
    ASSERT_EQ(replies.size(), 3u) << agent.standardOutput;
    EXPECT_EQ(readJSONOrThrow(replies[0])["lifecycle_state"], "active") << replies[0];
    EXPECT_EQ(readJSONOrThrow(replies[1])["result"]["status"], "completed") << replies[1];
    EXPECT_EQ(replies[2], R"({"authorized":true,"result":{"method":"GET","path":"\/v1\/services","query":{}}})");
    EXPECT_EQ(machine->stopService(), 0);

    const ProgramResult reset = machine->runActuator({"--requester-maintenance-reset"}, "approve");
    EXPECT_EQ(reset.exitStatus, 0) << reset.standardOutput;
    EXPECT_EQ(reset.standardOutput,
              "{\"authorized\":true,\"mac_admin_state_removed\":false,\"requester_custody_removed\":true,"
              "\"roles_removed\":2,\"status\":\"removed\",\"vault_key_pins_preserved\":true}\n");
    const ProgramResult absence = machine->runActuator({"--requester-maintenance-absence-proof"});
    EXPECT_EQ(absence.standardOutput, "{\"authorized\":true,\"state\":\"all_absent\"}\n");
    EXPECT_EQ(absence.exitStatus, 0);
    EXPECT_EQ(machine->runActuator({"--requester-runtime-pin-status"}).standardOutput,
              "{\"authorized\":true,\"state\":\"not_enrolled\"}\n");

    // The same machine enrolls again under a new identity: the vault pin the reset kept accepts
    // the vault's next certificate.
    ASSERT_TRUE(machine->startService());
    const ProgramResult again = machine->enroll();
    ASSERT_EQ(again.exitStatus, 0) << again.standardError;
    EXPECT_NE(textField(readJSONOrThrow(again.standardOutput)["machine_seed"], "machine_seed_id"), machineID);
    EXPECT_EQ(machine->runActuator({"--requester-runtime-pin-status"}).standardOutput,
              "{\"authorized\":true,\"state\":\"active\"}\n");
}

// A lifecycle client that leaves while its enrollment waits on the core's ceremony: the enrollment
// ends at its next poll, and a second client is served at once instead of queueing behind minutes
// of polling for nobody.
TEST_F(MainJob, AClientThatLeftFreesTheSetupQueue) {
    ASSERT_TRUE(machine->startService());
    const Json request = machine->issueSetup(Json{{"held", true}});
    std::unique_ptr<testing::RunningEnrollment> first = machine->startEnrollment(request);
    ASSERT_TRUE(testing::eventually([&] { return verdictCount(machine->core(), "ceremony_pending") > 0; },
                                    kProgramStepLimit));
    const pid_t client = first->lifecycleClient();
    ASSERT_GT(client, 0);
    ASSERT_EQ(::kill(client, SIGKILL), 0);
    EXPECT_NE(first->finish().exitStatus, 0);

    // The second client's waits cut to a fifth: its prepare step, were it queued behind the first
    // enrollment's polling, would be given up after twelve seconds.
    std::unique_ptr<testing::RunningEnrollment> second;
    {
        testing::ScopedEnvironment shortWaits("CORVANE_TEST_AGENT_WAIT_DIVISOR", "5");
        second = machine->startEnrollment(request);
    }
    // Served: its enroll step submits the same claim again and waits on the held ceremony.
    ASSERT_TRUE(testing::eventually(
        [&] { return verdictCount(machine->core(), "claim_submitted") == 2 || second->ended(); }, kProgramStepLimit));
    ASSERT_EQ(verdictCount(machine->core(), "claim_submitted"), 2u) << second->finish().standardError;
    machine->core().control("POST", "/_dev/enrollment/release", Json::object());
    const ProgramResult enrolled = second->finish();
    EXPECT_EQ(enrolled.exitStatus, 0) << enrolled.standardError;
    EXPECT_EQ(machine->runActuator({"--requester-runtime-pin-status"}).standardOutput,
              "{\"authorized\":true,\"state\":\"active\"}\n");
    EXPECT_TRUE(capturedAnywhere(machine->capturedFiles(), "setup_enroll_client_gone"));
}

// An enrollment cut off by a kill of the actuator late in each step of the lifecycle client. Until
// that setup's invitation expires, the pin status names the setup and when it lets go, and another
// setup is refused with that time; from then on, the next start rolls it back and a new enrollment
// works. Custody enrolled afterwards is untouched by a later start.
TEST_F(MainJob, ASetupCutOffHoldsOnlyUntilItExpires) {
    struct Case {
        const char* step;
        // What the pin status names while the setup holds the machine.
        const char* held;
    };
    const std::vector<Case> cases{{"prepare", "setup_pending"},
                                  {"enroll", "setup_pending"},
                                  {"activate", "setup_interrupted"},
                                  {"finalize", "setup_interrupted"}};
    std::int64_t clockOffset = 0;
    // Both clocks moved past a development invitation's expiry, and the service started again.
    auto startedPastAnInvitation = [&] {
        clockOffset += kPastItsInvitationMillis;
        machine->core().control("POST", "/_dev/clock", Json{{"advance_ms", kPastItsInvitationMillis}});
        machine->setActuatorEnvironment("CORVANE_TEST_WALL_CLOCK_OFFSET_MS", std::to_string(clockOffset));
        return machine->startService();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        ASSERT_TRUE(machine->startService({{kSetupStepFaultVariable, c.step}}));
        EXPECT_EQ(machine->enroll().exitStatus, 2);
        ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }));
        machine->stopService();

        const Json held = readJSONOrThrow(machine->runActuator({"--requester-runtime-pin-status"}).standardOutput);
        EXPECT_EQ(held["state"], c.held) << held;
        const std::string until = textField(held, "until");
        ASSERT_FALSE(until.empty()) << held;

        ASSERT_TRUE(machine->startService());
        const ProgramResult refused = machine->enroll();
        EXPECT_EQ(refused.exitStatus, 2);
        EXPECT_NE(refused.standardError.find("until " + until), std::string::npos) << refused.standardError;
        EXPECT_EQ(machine->stopService(), 0);

        // That invitation's expiry passed, on the core and on this machine.
        ASSERT_TRUE(startedPastAnInvitation());
        EXPECT_EQ(machine->runActuator({"--requester-runtime-pin-status"}).standardOutput,
                  "{\"authorized\":true,\"state\":\"not_enrolled\"}\n");
        const ProgramResult enrolled = machine->enroll();
        ASSERT_EQ(enrolled.exitStatus, 0) << enrolled.standardError;
        EXPECT_EQ(machine->stopService(), 0);
        // The enrolled custody outlives the next start, however late.
        ASSERT_TRUE(startedPastAnInvitation());
        EXPECT_EQ(machine->runActuator({"--requester-runtime-pin-status"}).standardOutput,
                  "{\"authorized\":true,\"state\":\"active\"}\n");
        EXPECT_EQ(machine->stopService(), 0);

        // Removed for the next step's case.
        EXPECT_EQ(machine->runActuator({"--requester-maintenance-reset"}, "approve").exitStatus, 0);
    }
}

// A setup cut off between activation and finalization is finished by the lifecycle client run
// again with its own invitation: the custody it activated is kept, not rolled back.
TEST_F(MainJob, ACutOffSetupIsFinishedByItsInvitation) {
    ASSERT_TRUE(machine->startService({{kSetupStepFaultVariable, "finalize"}}));
    const Json request = machine->issueSetup();
    EXPECT_EQ(machine->enrollWith(request).exitStatus, 2);
    ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }));
    machine->stopService();

    ASSERT_TRUE(machine->startService());
    const ProgramResult finished = machine->enrollWith(request);
    ASSERT_EQ(finished.exitStatus, 0) << finished.standardError;
    EXPECT_EQ(machine->runActuator({"--requester-runtime-pin-status"}).standardOutput,
              "{\"authorized\":true,\"state\":\"active\"}\n");
    approvingAgents();
    const ProgramResult agent = machine->agent({connectRequest(), mcpRequest("GET", "/v1/services", nullptr)});
    const std::vector<std::string> replies = outputLines(agent.standardOutput);
    ASSERT_EQ(replies.size(), 2u) << agent.standardOutput << agent.standardError;
    EXPECT_EQ(replies[1], R"({"authorized":true,"result":{"method":"GET","path":"\/v1\/services","query":{}}})");
}

// A setup whose ceremony the core ended (its signer device denied it) stops holding the machine at
// once: the next enrollment, with a new invitation, works without waiting for the first to expire.
TEST_F(MainJob, ADeniedSetupLetsTheMachineGo) {
    ASSERT_TRUE(machine->startService());
    const ProgramResult denied = machine->enrollWith(machine->issueSetup(Json{{"outcome", "denied"}}));
    EXPECT_EQ(denied.exitStatus, 2);
    EXPECT_NE(denied.standardError.find("requester setup did not complete"), std::string::npos) << denied.standardError;
    EXPECT_EQ(machine->runActuator({"--requester-runtime-pin-status"}).standardOutput,
              "{\"authorized\":true,\"state\":\"not_enrolled\"}\n");
    const ProgramResult enrolled = machine->enroll();
    EXPECT_EQ(enrolled.exitStatus, 0) << enrolled.standardError;
}

// A setup cut off after its activation, whose invitation run again finds the ceremony ended by the
// core (a late denial, its expiry, a failure), can never be finished: no authorization will come.
// It holds nothing at once: the pin status names no setup, and a new invitation enrolls.
TEST_F(MainJob, AnActivatedSetupWhoseCeremonyTheCoreEndedHoldsNothing) {
    for (const char* outcome : {"denied", "expired", "failed"}) {
        SCOPED_TRACE(outcome);
        ASSERT_TRUE(machine->startService({{kSetupStepFaultVariable, "finalize"}}));
        const Json request = machine->issueSetup();
        EXPECT_EQ(machine->enrollWith(request).exitStatus, 2);
        ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }));
        machine->stopService();
        EXPECT_EQ(readJSONOrThrow(machine->runActuator({"--requester-runtime-pin-status"}).standardOutput)["state"],
                  "setup_interrupted");

        machine->core().control("POST", "/_dev/enrollment/outcome", Json{{"outcome", outcome}});
        ASSERT_TRUE(machine->startService());
        const ProgramResult ended = machine->enrollWith(request);
        EXPECT_EQ(ended.exitStatus, 2);
        EXPECT_NE(ended.standardError.find("requester setup did not complete"), std::string::npos) << ended.standardError;
        EXPECT_EQ(machine->runActuator({"--requester-runtime-pin-status"}).standardOutput,
                  "{\"authorized\":true,\"state\":\"not_enrolled\"}\n");
        const ProgramResult enrolled = machine->enroll();
        EXPECT_EQ(enrolled.exitStatus, 0) << enrolled.standardError;
        EXPECT_EQ(machine->stopService(), 0);

        // Removed for the next case.
        EXPECT_EQ(machine->runActuator({"--requester-maintenance-reset"}, "approve").exitStatus, 0);
    }
}

}  // namespace
}  // namespace corvane
