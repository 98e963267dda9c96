#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actuator/foundation/lifecycle_store_pacing.hpp"
#include "platform/keychain/file_io.hpp"
#include "tests/end_to_end/main_job_fixture.hpp"
#include "tests/programs/controller_lines.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

using testing::MainJob;
using testing::ProgramResult;
using testing::outputLines;

// The pause the test build puts after each step of the finalizing store: wide enough that a kill
// aimed at its middle lands there despite the delays of a loaded machine (the test sights a step
// within a millisecond or two of its trace line), short enough that the whole store takes well
// under a second.
constexpr std::chrono::milliseconds kStepPause{60};
// Kills aimed at one step before the test gives up on landing there (a kill lands later than aimed
// only when the store outran the test's sighting of the step by a whole pause).
constexpr int kAimsPerStep = 3;
// Kills at the store's own pace, at most this many: the first as its first step is seen, each next
// one half as late again as the one before (a millisecond later at least: 0, 1, 2, 3, 4, 6, 9 ... 28
// ms), until one lands past the store's end. Its writes and syncs take from a millisecond to some
// tens on a loaded machine, so these spread over the store's writes, and into them.
constexpr int kUnpacedKills = 10;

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

// The temporary files of item writes in the directory.
std::vector<std::string> leftoverTemporaryFiles(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(keychain::kTemporaryFilePrefix)) names.push_back(name);
    }
    return names;
}

std::size_t stepIndex(const std::string& step) {
    return static_cast<std::size_t>(std::find(kStoreSteps.begin(), kStoreSteps.end(), step) - kStoreSteps.begin());
}

// Kills by timing across a setup's finalization. First aimed at every gap between the writes of its
// lifecycle store: a test build paces the store and traces its steps, so that the kills can be
// aimed and each one's landing read afterwards. Then at the store's own pace, a few milliseconds
// apart from its first step on, so that they land inside its writes and syncs. The kill itself is
// always this test's SIGKILL. Wherever it landed, custody reads as the setup cut off before its
// commit (finished by its invitation run again: the next kill's run, or the last run) or as
// enrolled custody (from the commit on), never as unreadable; the next start puts a cut-off store
// back in shape, and custody finalized by a killed store serves an agent.
TEST_F(MainJob, AKillAnywhereInFinalizationLeavesCustodyReadable) {
    const std::string trace = machine->home().path() + "/finalization-trace";
    auto pacedBy = [&](std::chrono::milliseconds pause) {
        return std::map<std::string, std::string>{{kLifecycleStorePaceStateVariable, "active"},
                                                  {kLifecycleStorePaceMillisVariable, std::to_string(pause.count())},
                                                  {kLifecycleStoreTraceVariable, trace}};
    };
    std::set<std::string> landed;
    bool servedAfterACommittedKill = false;
    Json request = machine->issueSetup();

    // One enrollment with the setup in hand, its store paced by `pause`, its service killed `delay`
    // after the store's trace shows the step `seen`; what custody then reads, checked; a committed
    // setup removed for the next kill. The step the kill landed after goes to `at`.
    auto killFinalizing = [&](std::chrono::milliseconds pause, const std::string& seen, std::chrono::milliseconds delay,
                              std::string& at) {
        ::unlink(trace.c_str());
        ASSERT_TRUE(machine->startService(pacedBy(pause)));
        std::unique_ptr<testing::RunningEnrollment> enrollment = machine->startEnrollment(request);
        auto sighted = [&] {
            const std::vector<std::string> steps = traceLines(trace);
            return std::find(steps.begin(), steps.end(), seen) != steps.end();
        };
        ASSERT_TRUE(testing::eventually([&] { return sighted() || enrollment->ended(); }, kProgramStepLimit));
        ASSERT_TRUE(sighted()) << enrollment->finish().standardError;
        std::this_thread::sleep_for(delay);
        ASSERT_EQ(::kill(machine->servicePID(), SIGKILL), 0);
        ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }));
        machine->stopService();
        enrollment->finish();

        at = traceLines(trace).back();
        const std::size_t reached = stepIndex(at);
        ASSERT_LT(reached, kStoreSteps.size()) << at;
        landed.insert(at);

        // The trace names the last step passed; the kill fell in the pause after it or in the
        // write that follows, so the high water's own write may have committed the record.
        const Json status = readJSONOrThrow(machine->runActuator({"--requester-runtime-pin-status"}).standardOutput);
        const bool committed = status["state"] == "active";
        if (reached >= kCommittedFrom) {
            EXPECT_TRUE(committed) << at << ": " << status;
        } else if (reached + 1 < kCommittedFrom || !committed) {
            EXPECT_EQ(status["state"], "setup_interrupted") << at << ": " << status;
        }
        if (!committed) return;

        // The next start finishes the cut-off store; the custody it committed serves.
        ASSERT_TRUE(machine->startService());
        if (at == "high_water_written") {
            // The committed envelope was still aside, the record written or not.
            EXPECT_NE(machine->serviceJournal().find("custody_recovered_cut_off_store_finished"), std::string::npos)
                << machine->serviceJournal();
        }
        if (!servedAfterACommittedKill) {
            const Json ceremony = machine->core().control("GET", "/_dev/enrollment")["ceremony"];
            machine->configureEnrolled(request, textField(ceremony["approval"]["machine_seed"], "machine_seed_id"));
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
    };

    std::string pacedLandings;
    for (const std::string& aim : kStoreSteps) {
        // Into the middle of the pause after the aimed step, once the trace shows it reached.
        for (int attempt = 0; attempt < kAimsPerStep && !landed.contains(aim); ++attempt) {
            SCOPED_TRACE("aimed at " + aim + ", attempt " + std::to_string(attempt));
            std::string at;
            killFinalizing(kStepPause, aim, kStepPause / 2, at);
            ASSERT_FALSE(HasFatalFailure());
            pacedLandings += aim + ": " + at + "; ";
        }
    }
    EXPECT_EQ(landed, std::set<std::string>(kStoreSteps.begin(), kStoreSteps.end())) << pacedLandings;
    RecordProperty("paced_kill_landings", pacedLandings);
    EXPECT_TRUE(servedAfterACommittedKill);

    std::string unpacedLandings;
    std::chrono::milliseconds delay{0};
    for (int kill = 0; kill < kUnpacedKills; ++kill) {
        SCOPED_TRACE("unpaced, " + std::to_string(delay.count()) + " ms after the store began");
        std::string at;
        killFinalizing(std::chrono::milliseconds(0), kStoreSteps.front(), delay, at);
        ASSERT_FALSE(HasFatalFailure());
        unpacedLandings += std::to_string(delay.count()) + " ms: " + at + "; ";
        if (at == kStoreSteps.back()) break;
        delay += std::max(std::chrono::milliseconds(1), delay / 2);
    }
    RecordProperty("unpaced_kill_landings", unpacedLandings);

    // The setup in hand (one cut off before its commit, or a new one) enrolls without a kill. The
    // start removed what writes cut off inside left beside the items.
    ASSERT_TRUE(machine->startService());
    EXPECT_EQ(leftoverTemporaryFiles(machine->home().applicationSupport() + "/Keychain"), std::vector<std::string>{});
    const ProgramResult enrolled = machine->enrollWith(request);
    ASSERT_EQ(enrolled.exitStatus, 0) << enrolled.standardError;
    EXPECT_EQ(machine->runActuator({"--requester-runtime-pin-status"}).standardOutput,
              "{\"authorized\":true,\"state\":\"active\"}\n");
}

}  // namespace
}  // namespace corvane
