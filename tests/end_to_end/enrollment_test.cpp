#include <string>

#include "tests/end_to_end/main_job_fixture.hpp"

namespace corvane {
namespace {

using testing::MainJob;
using testing::ProgramResult;

std::vector<std::string> outputLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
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
        {Json{{"version", 1}, {"interface", "ping"}}, connectRequest(), mcpRequest("GET", "/v1/services", nullptr)});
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

}  // namespace
}  // namespace corvane
