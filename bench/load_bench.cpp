// The actuator under load: one machine as the run command makes it (the programs of a development
// distribution, the development core on loopback, enrolled), then
//   - N agents (controller processes, one connection each) relaying core requests back to back for
//     the given time, at N = 1, 4, 16 and 64: requests per second, the median and 99th percentile
//     of the wall time from an agent's line to its reply, failures, and the processor time of the
//     actuator and of the core per request;
//   - the 64 agents left connected and idle: the actuator's processor time as a share of one core;
//   - a storm of controllers connecting at once, each with one request: the actuator's peak
//     resident memory, whether it still runs, and whether a controller connecting afterwards is
//     served.
//
//   build-bench/bench/corvane_load_bench [seconds per level] [storm controllers]
//   build-bench/bench/corvane_load_bench idle [agents]
//
// The second form measures the idle cost alone: the agents connect, relay once each (which starts
// their pollers) and stay idle, and the actuator's processor time is printed as a share of one core
// and per poll. It is the one to run the actuator under a profiler with.
//
// CORVANE_BENCH_ROOT_LAYOUT lays the distribution out as root's first, as for the end-to-end
// benchmark. Defaults: 30 s per level and 1100 controllers. Build it as the end-to-end benchmark is built
// (a Release configuration with the test kit, `npm ci` in <build>/tools/development-core) and run
// it as an unprivileged user with a descriptor limit above twice the storm's size.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/enrolled_machine.hpp"
#include "bench/process_figures.hpp"
#include "tests/support/agent_requests.hpp"
#include "tests/support/end_to_end_machine.hpp"

namespace corvane {
namespace {

using bench::percentile;
using bench::processorMilliseconds;
using bench::statusField;

constexpr int kDefaultSecondsPerLevel = 30;
constexpr int kDefaultStormControllers = 1100;
constexpr int kAgentLevels[] = {1, 4, 16, 64};
// Long enough for the idle pollers' once-a-second polls to average out.
constexpr auto kIdleWindow = std::chrono::seconds(10);
// What the window leaves out: each poller's first poll, a quarter second after its start, which runs
// much of its code for the first time in the process (about 4 ms against a little over 1 for the
// next ones). Counted in the window, one agent's start read as 0.4 ms more per poll.
constexpr auto kIdleSettle = std::chrono::seconds(2);
constexpr int kIdleAgents = 64;
constexpr const char* kProfile = "agent-profile";
constexpr const char* kActor = "actor-bench";

Json relayLine() { return testing::agentRequestLine("GET", "/v1/services", nullptr, kProfile, kActor); }

bool relayed(const std::string& reply) {
    const std::optional<Json> parsed = readJSON(reply);
    return parsed && parsed->is_object() && parsed->value("authorized", false) == true;
}

struct LevelFigures {
    int agents = 0;
    std::vector<double> wallMilliseconds;
    int failures = 0;
    double seconds = 0;
    double actuatorMilliseconds = 0;
    double coreMilliseconds = 0;
};

// Every agent relays back to back on its own thread until the time is up.
LevelFigures runLevel(testing::EndToEndMachine& machine, std::vector<std::unique_ptr<testing::AgentSession>>& agents,
                      int count, std::chrono::seconds duration) {
    while (static_cast<int>(agents.size()) < count) {
        agents.push_back(machine.agentSession());
        // Admitted and warm before the clock starts.
        if (!relayed(agents.back()->ask(relayLine()))) std::fprintf(stderr, "an agent's first relay failed\n");
    }
    LevelFigures figures;
    figures.agents = count;
    std::mutex merge;
    const double actuatorBefore = processorMilliseconds(machine.servicePID());
    const double coreBefore = processorMilliseconds(machine.core().pid());
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + duration;
    std::vector<std::thread> threads;
    for (int index = 0; index < count; ++index) {
        threads.emplace_back([&, agent = agents[static_cast<std::size_t>(index)].get()] {
            std::vector<double> walls;
            int failures = 0;
            while (std::chrono::steady_clock::now() < end) {
                const auto asked = std::chrono::steady_clock::now();
                const bool served = relayed(agent->ask(relayLine()));
                walls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
                if (!served) ++failures;
            }
            std::lock_guard<std::mutex> guard(merge);
            figures.wallMilliseconds.insert(figures.wallMilliseconds.end(), walls.begin(), walls.end());
            figures.failures += failures;
        });
    }
    for (std::thread& thread : threads) thread.join();
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.actuatorMilliseconds = processorMilliseconds(machine.servicePID()) - actuatorBefore;
    figures.coreMilliseconds = processorMilliseconds(machine.core().pid()) - coreBefore;
    return figures;
}

void print(const LevelFigures& figures) {
    const double requests = static_cast<double>(figures.wallMilliseconds.size());
    std::printf("agents %2d: %7.1f requests/s, p50 %7.1f ms, p99 %7.1f ms, %d failures of %.0f; per request: "
                "actuator CPU %.2f ms, core CPU %.2f ms (actuator %.0f %%, core %.0f %% of one core)\n",
                figures.agents, requests / figures.seconds, percentile(figures.wallMilliseconds, 0.5),
                percentile(figures.wallMilliseconds, 0.99), figures.failures, requests,
                figures.actuatorMilliseconds / std::max(requests, 1.0), figures.coreMilliseconds / std::max(requests, 1.0),
                figures.actuatorMilliseconds / figures.seconds / 10.0, figures.coreMilliseconds / figures.seconds / 10.0);
    std::fflush(stdout);
}

// Resets the peak resident memory the kernel reports for the process (VmHWM).
void resetPeakMemory(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// When the core journaled `entry`, by its own clock.
std::int64_t journalTime(const Json& entry) { return entry.value("at_epoch_ms", std::int64_t{0}); }

// The latest time stamp in the core's journal: the idle polls counted are the ones after it.
std::int64_t latestJournalTime(testing::DevelopmentCore& core) {
    std::int64_t latest = 0;
    for (const Json& entry : core.journal()) latest = std::max(latest, journalTime(entry));
    return latest;
}

// The polls the core answered with no job after `since`, as its journal records them; none when
// the journal no longer reaches back that far (it keeps its latest entries only), so that a count
// is never short. Counted rather than assumed: which of an agent's pollers run depends on its
// profile (the in-app browser's starts only for that app's signing identity).
std::optional<std::int64_t> idlePollsSince(testing::DevelopmentCore& core, std::int64_t since) {
    std::int64_t polls = 0;
    bool reachesBack = false;
    for (const Json& entry : core.journal()) {
        const std::int64_t at = journalTime(entry);
        if (at <= since) reachesBack = true;
        if (at > since && entry.value("verdict", std::string()) == "no_delivery_job") ++polls;
    }
    if (!reachesBack) return std::nullopt;
    return polls;
}

// The agents stay connected with nothing to do: only their pollers run, each of them polling once
// a second.
void printIdleCost(testing::EndToEndMachine& machine, const std::vector<std::unique_ptr<testing::AgentSession>>& agents) {
    std::this_thread::sleep_for(kIdleSettle);
    const std::int64_t journalBefore = latestJournalTime(machine.core());
    // The process's own clock, not /proc's 10 ms ticks: a few agents' polls over the window add up
    // to little more than a tick.
    const double idleBefore = bench::processorClockMilliseconds(machine.servicePID());
    std::this_thread::sleep_for(kIdleWindow);
    const double idleMilliseconds = bench::processorClockMilliseconds(machine.servicePID()) - idleBefore;
    const std::optional<std::int64_t> polls = idlePollsSince(machine.core(), journalBefore);
    std::printf("idle: %zu connected agents cost the actuator %.2f %% of one core (%.2f ms over %lld s, ", agents.size(),
                idleMilliseconds / static_cast<double>(kIdleWindow.count()) / 10.0, idleMilliseconds,
                static_cast<long long>(kIdleWindow.count()));
    if (!polls) {
        std::printf("polls not counted: the core's journal no longer reaches back to the window)\n");
    } else if (*polls == 0) {
        std::printf("no polls)\n");
    } else {
        std::printf("%lld polls, %.3f ms per poll)\n", static_cast<long long>(*polls),
                    idleMilliseconds / static_cast<double>(*polls));
    }
    std::fflush(stdout);
}

// The machine enrolled and the agents' profile connected.
bool startConnectedMachine(testing::EndToEndMachine& machine) {
    if (!bench::startEnrolledMachine(machine, kActor)) return false;
    machine.agent({testing::agentRequestLine("POST", "/v1/machine-seed/requester-apps/connect",
                                             Json{{"requested_display_name", "Load agent"}}, kProfile, "")});
    return true;
}

// Only the idle agents: connected, one relay each to start their pollers, then left alone.
int runIdle(int count) {
    ::signal(SIGPIPE, SIG_IGN);
    testing::EndToEndMachine machine(testing::EndToEndPrograms{
        CORVANE_ACTUATOR_PATH, CORVANE_BROWSER_WORKER_PATH, CORVANE_DEVELOPMENT_ADMINISTRATOR_PATH});
    if (!startConnectedMachine(machine)) return 1;
    std::vector<std::unique_ptr<testing::AgentSession>> agents;
    bool failed = false;
    while (static_cast<int>(agents.size()) < count) {
        agents.push_back(machine.agentSession());
        if (!relayed(agents.back()->ask(relayLine()))) failed = true;
    }
    std::printf("actuator pid %d\n", static_cast<int>(machine.servicePID()));
    std::fflush(stdout);
    printIdleCost(machine, agents);
    for (auto& agent : agents) agent->finish();
    return failed ? 1 : 0;
}

int run(std::chrono::seconds perLevel, int stormControllers) {
    ::signal(SIGPIPE, SIG_IGN);
    testing::EndToEndMachine machine(testing::EndToEndPrograms{
        CORVANE_ACTUATOR_PATH, CORVANE_BROWSER_WORKER_PATH, CORVANE_DEVELOPMENT_ADMINISTRATOR_PATH});
    if (!startConnectedMachine(machine)) return 1;

    bool failed = false;
    std::vector<std::unique_ptr<testing::AgentSession>> agents;
    for (int level : kAgentLevels) {
        const LevelFigures figures = runLevel(machine, agents, level, perLevel);
        print(figures);
        if (figures.failures > 0) failed = true;
    }

    printIdleCost(machine, agents);
    for (auto& agent : agents) agent->finish();
    agents.clear();

    // The storm: every controller started, then every one sent its line at once.
    const std::int64_t residentBefore = statusField(machine.servicePID(), "VmRSS");
    resetPeakMemory(machine.servicePID());
    std::vector<std::unique_ptr<testing::AgentSession>> storm;
    for (int index = 0; index < stormControllers; ++index) storm.push_back(machine.agentSession());
    const auto stormStart = std::chrono::steady_clock::now();
    for (auto& controller : storm) controller->send(relayLine());
    int served = 0;
    // Why the others were not served, by the controller's error text.
    std::map<std::string, int> unserved;
    for (auto& controller : storm) {
        const std::string reply = controller->nextLine();
        if (relayed(reply)) {
            ++served;
            continue;
        }
        const std::optional<Json> parsed = readJSON(reply);
        ++unserved[parsed && parsed->is_object() ? parsed->value("error", std::string("(no error text)")) : "(no reply)"];
    }
    const double stormSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stormStart).count();
    const std::int64_t peak = statusField(machine.servicePID(), "VmHWM");
    for (auto& controller : storm) controller->finish();
    storm.clear();
    const bool alive = machine.servicePID() > 0 && ::kill(machine.servicePID(), 0) == 0 &&
                       statusField(machine.servicePID(), "VmRSS") > 0;
    const std::unique_ptr<testing::AgentSession> after = machine.agentSession();
    const bool servedAfter = relayed(after->ask(relayLine()));
    after->finish();
    std::printf("storm: %d controllers at once: %d served, %d not served, in %.1f s; actuator resident %.1f MB before, "
                "peak %.1f MB; actuator %s; a controller connecting afterwards %s\n",
                stormControllers, served, stormControllers - served, stormSeconds,
                static_cast<double>(residentBefore) / 1024.0, static_cast<double>(peak) / 1024.0,
                alive ? "running" : "gone", servedAfter ? "served" : "NOT served");
    for (const auto& [reason, count] : unserved) std::printf("storm: %d not served: %s\n", count, reason.c_str());
    if (!alive || !servedAfter) failed = true;
    return failed ? 1 : 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    const bool idleOnly = argc > 1 && std::string(argv[1]) == "idle";
    const int idleAgents = idleOnly && argc > 2 ? std::max(1, std::atoi(argv[2])) : corvane::kIdleAgents;
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : corvane::kDefaultSecondsPerLevel;
    const int storm = argc > 2 ? std::max(1, std::atoi(argv[2])) : corvane::kDefaultStormControllers;
    // Two pipes a controller, the storm's included.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    try {
        if (idleOnly) return corvane::runIdle(idleAgents);
        return corvane::run(std::chrono::seconds(seconds), storm);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
}
