// A run bundle's command leaves a process that forks away from itself in a loop: each fork starts a
// session of its own and its parent exits, so no one process of it lives more than microseconds
// (tests/support/programs/reforking_main.cpp). Where jobs have no cgroups of their own (the
// service's cgroup is not its user's, as where the unprivileged tests run) what ends it is its keeper,
// a subreaper, at the job's outcome, and the job marker in its environment at the next start after a
// killed actuator.
// Each case runs kReforkingRuns times, or CORVANE_TEST_REFORKING_RUNS times where that is set.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/stopped_sweep.hpp"
#include "platform/unique_fd.hpp"
#include "tests/end_to_end/main_job_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/stopped_keeper.hpp"
#include "tests/support/user_processes.hpp"

namespace corvane {
namespace {

using testing::MainJob;

// How long a loop runs at most (reforking_main.cpp): longer than a case takes to end it, short
// enough that a loop no sweep caught leaves no more zombies than a slow init reaps in time.
constexpr int kLoopSeconds = 20;

// Runs of each case in the suite: the loop is caught by the sweeps every time once they stop what
// they find, so a few runs keep the suite's processor time small (a run by hand sets more).
constexpr int kReforkingRuns = 3;

int reforkingRuns() {
    const char* runs = std::getenv("CORVANE_TEST_REFORKING_RUNS");
    return runs != nullptr && std::atoi(runs) > 0 ? std::atoi(runs) : kReforkingRuns;
}

// The processes of this user whose command line starts with `prefix`.
std::vector<pid_t> processesRunning(const std::string& prefix) {
    return testing::processesOfThisUser([&](const std::string& command) { return command.starts_with(prefix); });
}

class ReforkingJob : public MainJob {
protected:
    void SetUp() override {
        MainJob::SetUp();
        if (!machine) return;
        reforking = machine->home().path() + "/reforking";
        std::filesystem::copy_file(CORVANE_TEST_REFORKING_PATH, reforking);
        std::filesystem::copy_file("/bin/sleep", machine->home().path() + "/own-sleep");
    }

    void TearDown() override {
        // Whatever a failed case left ends here, found the way the sweeps find it.
        if (!reforking.empty()) {
            const auto all = [](pid_t) { return true; };
            process::stopFoundThenKill([&] { return processesRunning(reforking); }, all, all);
        }
        MainJob::TearDown();
    }

    // Whether a loop holds the lock file it was given: every process of it does, until the last ends.
    static bool loopAlive(const std::string& lock) {
        const UniqueFd file(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
        return file.valid() && ::flock(file.get(), LOCK_EX | LOCK_NB) != 0;
    }

    // Queues the run bundle `script` in the agent's session; gives its request.
    std::string queue(testing::AgentSession& agent, const std::string& script) {
        const Json queued = readJSONOrThrow(agent.ask(mcpRequest("POST", "/v1/vault/secret-actions/run-bundles",
                                                                 countingRunBundle(machine->home().path() + "/ran", script))));
        EXPECT_EQ(queued["authorized"], true) << queued;
        return textField(memberOrNull(queued, "result"), "request_id");
    }

    std::string reforking;
};

TEST_F(ReforkingJob, ALoopForkingIntoNewSessionsEndsWithTheOutcomeAndAtTheNextStartAfterAKill) {
    enrolled();
    approvingAgents();
    const std::string home = machine->home().path();
    const int runs = reforkingRuns();
    for (int run = 0; run < runs; ++run) {
        const std::string lock = home + "/outcome-" + std::to_string(run) + ".lock";
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        const std::string requestID = queue(*agent, "exec >/dev/null 2>&1; \"${0%/*}/reforking\" " + lock + " " + std::to_string(kLoopSeconds) + "; sleep 0.2");
        const Json outcome = outcomeOf(*agent, requestID);
        EXPECT_EQ(agent->finish(), 0);
        ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
        EXPECT_TRUE(testing::eventually([&] { return !loopAlive(lock); })) << "run " << run << ": the loop outlived the outcome";
    }
    for (int run = 0; run < runs; ++run) {
        const std::string lock = home + "/start-" + std::to_string(run) + ".lock";
        {
            const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
            EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
            queue(*agent, "exec >/dev/null 2>&1; \"${0%/*}/reforking\" " + lock + " " + std::to_string(kLoopSeconds) +
                               "; exec \"${0%/*}/own-sleep\" 3301");
            ASSERT_TRUE(testing::eventually([&] { return loopAlive(lock) && processesRunning(home + "/own-sleep").size() == 1; },
                                            testing::kServiceStartLimit));
            // The keeper stopped first (stopped_keeper.hpp), and the actuator killed at once after:
            // the loop outlives it (while the keeper is stopped, what the loop leaves waits on it).
            ASSERT_GT(testing::stopKeeperOf(processesRunning(home + "/own-sleep").front()), 1);
            ASSERT_EQ(::kill(machine->servicePID(), SIGKILL), 0);
            ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }, testing::kServiceStartLimit));
            agent->finish();
        }
        machine->stopService();
        ASSERT_TRUE(loopAlive(lock)) << "run " << run << ": the loop did not outlive the killed actuator";
        ASSERT_TRUE(machine->startService()) << machine->serviceErrors();
        EXPECT_TRUE(testing::eventually([&] { return !loopAlive(lock); }))
            << "run " << run << ": the loop outlived the next start";
        EXPECT_TRUE(testing::eventually([&] { return processesRunning(home + "/own-sleep").empty(); }));
    }
}

}  // namespace
}  // namespace corvane
