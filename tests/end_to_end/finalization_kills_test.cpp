#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actuator/foundation/lifecycle_store_pacing.hpp"
#include "tests/end_to_end/main_job_fixture.hpp"
#include "tests/programs/controller_lines.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

using testing::MainJob;
using testing::ProgramResult;
using testing::outputLines;

// How long a test waits for a step of the programs that talks to the core (seconds under the
// sanitizers on a loaded machine); reached only when the step never comes.
constexpr std::chrono::milliseconds kProgramStepLimit{90'000};
// The pause the test build puts after each step of the finalizing store: wide enough that a kill
// aimed at the middle of one lands there despite the delays of a loaded machine (the kill follows
// the test's sighting of the store's first step within a millisecond or two; a write and its syncs
// take a few), short enough that the whole store takes well under a second.
constexpr std::chrono::milliseconds kStepPause{60};
// Kills aimed at one step before the test gives up on landing there.
constexpr int kAimsPerStep = 4;

// The finalizing store's steps, in order, as its trace names them; from "high_water_written" on the
// active record is committed.
const std::vector<std::string> kStoreSteps{"begun",          "next_written",   "high_water_written",
                                           "record_written", "next_removed",   "marker_recorded"};
constexpr std::size_t kCommittedFrom = 2;

std::vector<std::string> traceLines(const std::string& file) {
    std::vector<std::string> lines;
    std::istringstream text(testing::readTextFile(file));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

std::size_t stepIndex(const std::string& step) {
    return static_cast<std::size_t>(std::find(kStoreSteps.begin(), kStoreSteps.end(), step) - kStoreSteps.begin());
}

// Kills by timing across a setup's finalization, aimed at every gap between the writes of its
// lifecycle store: a test build paces the store and traces its steps, so that the kills can be
// aimed and each one's landing read afterwards; the kill itself is this test's SIGKILL. Wherever
// it landed, custody reads as the setup cut off before its commit (finished by its invitation run
// again, the next kill's run) or as enrolled custody (from the commit on), never as unreadable;
// the next start puts a cut-off store back in shape, and custody finalized by a killed store
// serves an agent.
TEST_F(MainJob, AKillAnywhereInFinalizationLeavesCustodyReadable) {
    const std::string trace = machine->home().path() + "/finalization-trace";
    const std::map<std::string, std::string> paced{{kLifecycleStorePaceStateVariable, "active"},
                                                   {kLifecycleStorePaceMillisVariable, std::to_string(kStepPause.count())},
                                                   {kLifecycleStoreTraceVariable, trace}};
    std::set<std::string> landed;
    bool servedAfterACommittedKill = false;
    Json request = machine->issueSetup();
    for (std::size_t aim = 0; aim < kStoreSteps.size(); ++aim) {
        // Into the middle of the pause after the aimed step, moved by how far the last kill missed.
        std::chrono::milliseconds delay = kStepPause * static_cast<int>(aim) + kStepPause / 2;
        for (int attempt = 0; attempt < kAimsPerStep && !landed.contains(kStoreSteps[aim]); ++attempt) {
            SCOPED_TRACE("aimed at " + kStoreSteps[aim] + ", attempt " + std::to_string(attempt));
            ::unlink(trace.c_str());
            ASSERT_TRUE(machine->startService(paced));
            std::unique_ptr<testing::RunningEnrollment> enrollment = machine->startEnrollment(request);
            ASSERT_TRUE(testing::eventually([&] { return !traceLines(trace).empty() || enrollment->ended(); },
                                            kProgramStepLimit));
            ASSERT_FALSE(traceLines(trace).empty()) << enrollment->finish().standardError;
            std::this_thread::sleep_for(delay);
            ASSERT_EQ(::kill(machine->servicePID(), SIGKILL), 0);
            ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }));
            machine->stopService();
            enrollment->finish();

            const std::string at = traceLines(trace).back();
            const std::size_t reached = stepIndex(at);
            ASSERT_LT(reached, kStoreSteps.size()) << at;
            landed.insert(at);
            delay += kStepPause * (static_cast<int>(aim) - static_cast<int>(reached));

            // The trace names the last step passed; the kill fell in the pause after it or in the
            // write that follows, so the high water's own write may have committed the record.
            const Json status = readJSONOrThrow(machine->runActuator({"--requester-runtime-pin-status"}).standardOutput);
            const bool committed = status["state"] == "active";
            if (reached >= kCommittedFrom) {
                EXPECT_TRUE(committed) << at << ": " << status;
            } else if (reached + 1 < kCommittedFrom || !committed) {
                EXPECT_EQ(status["state"], "setup_interrupted") << at << ": " << status;
            }
            if (!committed) continue;

            // The next start finishes the cut-off store; the custody it committed serves.
            ASSERT_TRUE(machine->startService());
            if (at == "high_water_written") {
                // The committed envelope was still aside, the record written or not.
                EXPECT_NE(machine->serviceJournal().find("lifecycle_store_cut_off_finished"), std::string::npos)
                    << machine->serviceJournal();
            }
            if (!servedAfterACommittedKill) {
                const Json ceremony = machine->core().control("GET", "/_dev/enrollment")["ceremony"];
                machine->configureEnrolled(request,
                                           textField(ceremony["approval"]["machine_seed"], "machine_seed_id"));
                approvingAgents();
                const ProgramResult agent = machine->agent({connectRequest(), mcpRequest("GET", "/v1/services", nullptr)});
                const std::vector<std::string> replies = outputLines(agent.standardOutput);
                ASSERT_EQ(replies.size(), 2u) << agent.standardOutput << agent.standardError;
                EXPECT_EQ(replies[1], R"({"authorized":true,"result":{"method":"GET","path":"\/v1\/services","query":{}}})");
                servedAfterACommittedKill = true;
            }
            EXPECT_EQ(machine->stopService(), 0);
            // Removed, for the kills that follow to cut off a new setup.
            ASSERT_EQ(machine->runActuator({"--requester-maintenance-reset"}, "approve").exitStatus, 0);
            request = machine->issueSetup();
        }
    }
    EXPECT_EQ(landed, std::set<std::string>(kStoreSteps.begin(), kStoreSteps.end()));
    EXPECT_TRUE(servedAfterACommittedKill);

    // The setup in hand (one cut off before its commit, or a new one) enrolls without a kill.
    ASSERT_TRUE(machine->startService());
    const ProgramResult enrolled = machine->enrollWith(request);
    ASSERT_EQ(enrolled.exitStatus, 0) << enrolled.standardError;
    EXPECT_EQ(machine->runActuator({"--requester-runtime-pin-status"}).standardOutput,
              "{\"authorized\":true,\"state\":\"active\"}\n");
}

}  // namespace
}  // namespace corvane
