// A run bundle's command leaves a process that forks away from itself in a loop: each fork starts a
// session of its own and its parent exits, so no one process of it lives more than microseconds
// (tests/support/programs/reforking_main.cpp). Where jobs have no cgroups of their own (the
// service's cgroup is not its user's, as where the unprivileged tests run) what ends it is its keeper,
// a subreaper, at the job's outcome, and the job marker in its environment at the next start after a
// killed actuator.
// Each case runs kReforkingRuns times, or CORVANE_TEST_REFORKING_RUNS times where that is set.
// The sweep at that start stops the user's newest processes for the moment of a look: a service
// killed in that moment must not leave one stopped for good.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/pinned_process.hpp"
#include "platform/process/stopped_sweep.hpp"
#include "platform/unique_fd.hpp"
#include "tests/end_to_end/main_job_fixture.hpp"
#include "tests/support/actuator_service_program.hpp"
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

// How many times the service is started and killed the moment one of the user's processes shows
// stopped, until one is left stopped by the killed service: a program that runs on a processor
// stops at once, and the look at one with a large environment lasts long enough that most kills
// land within it.
constexpr int kKillAttempts = 10;
// The environment of each of the user's programs: a look reads and wipes all of it while the process
// is stopped (variables of about the largest size an exec takes for one, 1.5 MB in all, within the
// 2 MiB an exec takes).
constexpr std::size_t kLookedAtVariableBytes = 125'000;
constexpr int kLookedAtVariables = 12;
// A new program of the user's this often, so that some are among the newest the sweep looks at;
// each counts for a few milliseconds (a compiler's step, on a processor), then ends.
constexpr std::chrono::milliseconds kBuildStepPause{4};
constexpr const char* kBuildStep = "n=0; while [ $n -lt 3000 ]; do n=$((n+1)); done";

// The user's build: a process group of short programs started one after another (a copy of sh in
// the test's home, counting), each with a large environment. Every stop of one is reported to this
// process, its parent, at once; the first report after arm() kills the process armed.
class BuildLoop {
public:
    explicit BuildLoop(const std::string& program) : program_(program) {
        for (int index = 0; index < kLookedAtVariables; ++index) {
            environment_.push_back("BUILD_" + std::to_string(index) + "=" + std::string(kLookedAtVariableBytes, 'x'));
        }
        leader_ = spawn("sleep 600", 0);
        if (leader_ <= 0) throw std::runtime_error("cannot start the build");
        starter_ = std::thread([this] {
            while (!done_.load()) {
                spawn(kBuildStep, leader_);
                std::this_thread::sleep_for(kBuildStepPause);
            }
        });
        waiter_ = std::thread([this] { reportStops(); });
    }
    ~BuildLoop() {
        done_.store(true);
        starter_.join();
        if (leader_ > 0) ::kill(-leader_, SIGKILL);
        waiter_.join();
    }
    BuildLoop(const BuildLoop&) = delete;
    BuildLoop& operator=(const BuildLoop&) = delete;

    // The next stop of a program of the build kills the process the pidfd names.
    void arm(int pidfd) {
        const std::lock_guard<std::mutex> guard(lock_);
        stopped_.store(0);
        target_ = pidfd;
    }
    // No stop kills anything.
    void disarm() {
        const std::lock_guard<std::mutex> guard(lock_);
        target_ = -1;
    }
    // How many stops of the build's programs were reported.
    int stops() const { return stops_.load(); }
    // The program whose stop killed the armed process, once one did.
    pid_t stoppedWhenKilled() const { return stopped_.load(); }
    // The programs of the build running now.
    std::vector<pid_t> programs() const {
        return testing::processesOfThisUser([&](const std::string& command) { return command.starts_with(program_ + std::string(1, '\0')); });
    }

private:
    pid_t spawn(const char* script, pid_t group) {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, group);
        std::vector<char*> envp;
        for (std::string& entry : environment_) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string option = "-c";
        std::string text = script;
        char* argv[] = {program_.data(), option.data(), text.data(), nullptr};
        pid_t pid = -1;
        posix_spawn(&pid, program_.c_str(), nullptr, &attributes, argv, envp.data());
        posix_spawnattr_destroy(&attributes);
        return pid;
    }

    void reportStops() {
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PGID, static_cast<id_t>(leader_), &info, WEXITED | WSTOPPED) != 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (info.si_code != CLD_STOPPED) continue;
            stops_.fetch_add(1);
            const std::lock_guard<std::mutex> guard(lock_);
            if (target_ >= 0) {
                ::syscall(SYS_pidfd_send_signal, target_, SIGKILL, nullptr, 0);
                target_ = -1;
                stopped_.store(info.si_pid);
            }
        }
    }

    std::string program_;
    std::vector<std::string> environment_;
    pid_t leader_ = -1;
    std::atomic<bool> done_{false};
    std::mutex lock_;
    int target_ = -1;  // lock_
    std::atomic<pid_t> stopped_{0};
    std::atomic<int> stops_{0};
    std::thread starter_;
    std::thread waiter_;
};

// Whether the process is stopped (state T), by its /proc/PID/stat.
bool isStopped(pid_t pid) {
    std::string stat;
    try {
        stat = testing::readTextFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (...) {
        return false;
    }
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && stat.compare(end + 1, 3, " T ") == 0;
}

// A job cut off by a killed actuator has the next start sweep the user's processes by the marker,
// stopping the newest for the moment of a look. The actuator is killed the moment one of the user's
// programs (a build's, started one after another) shows stopped during that sweep, until one is left
// stopped; the start after lets it go on, and leaves no program of the user stopped.
TEST_F(ReforkingJob, AProcessStoppedForALookIsLetGoAtTheNextStartAfterTheServiceDiedMidSweep) {
    enrolled();
    approvingAgents();
    const std::string home = machine->home().path();
    {
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        queue(*agent, "exec >/dev/null 2>&1; exec \"${0%/*}/own-sleep\" 3401");
        ASSERT_TRUE(testing::eventually([&] { return processesRunning(home + "/own-sleep").size() == 1; },
                                        testing::kServiceStartLimit));
        ASSERT_GT(testing::stopKeeperOf(processesRunning(home + "/own-sleep").front()), 1);
        ASSERT_EQ(::kill(machine->servicePID(), SIGKILL), 0);
        ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }, testing::kServiceStartLimit));
        agent->finish();
    }
    machine->stopService();
    const std::string buildStep = home + "/build-step";
    std::filesystem::copy_file("/bin/sh", buildStep);
    BuildLoop build(buildStep);
    // Each service is armed against as soon as it is spawned, long before its sweep.
    UniqueFd service;
    testing::onEachServiceStart([&](pid_t pid) {
        service = process::openPidfd(pid);
        build.arm(service.get());
    });
    struct Unhook {
        ~Unhook() { testing::onEachServiceStart({}); }
    } unhook;
    pid_t leftStopped = 0;
    std::string attempts;
    for (int attempt = 0; attempt < kKillAttempts && leftStopped == 0; ++attempt) {
        machine->startService();
        build.disarm();
        machine->stopService();
        const pid_t stopped = build.stoppedWhenKilled();
        if (stopped > 0 && isStopped(stopped)) leftStopped = stopped;
        attempts += " " + std::to_string(build.stops()) + (stopped > 0 ? "k" : "") + (leftStopped > 0 ? "s" : "");
    }
    ASSERT_NE(leftStopped, 0) << "in " << kKillAttempts << " starts, no kill at a stop left a process stopped (stops seen,"
                              << " k: killed at one, s: one left stopped:" << attempts << ")";
    testing::onEachServiceStart({});
    ASSERT_TRUE(machine->startService()) << machine->serviceErrors();
    EXPECT_FALSE(isStopped(leftStopped)) << "the process the killed service stopped for a look is still stopped";
    EXPECT_TRUE(testing::eventually([&] {
        for (const pid_t pid : build.programs()) {
            if (isStopped(pid)) return false;
        }
        return true;
    })) << "a program of the user's is left stopped after the next start";
    EXPECT_TRUE(testing::eventually([&] { return processesRunning(home + "/own-sleep").empty(); }));
}

}  // namespace
}  // namespace corvane
