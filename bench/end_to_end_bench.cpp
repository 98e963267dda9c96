// The system's main job, measured end to end: one machine as the run command makes it (the three
// programs as a development distribution ships them, the development core on loopback, enrolled
// through the lifecycle client), then an agent's run bundles and login fills, one after another.
// For each kind (a relayed core request too) it prints the actuator's processor time per request
// (its mean over the run, then the median and 90th percentile of the requests' own, each read from
// the process's processor clock around the request) with the system part of the mean beside,
// the development core's (the same work in every build: how fast the machine ran), and the wall
// time from the agent's line to its reply. Last it prints what a second of the connected agent
// asking nothing costs the actuator (its pollers' polls), which a run bundle's figure also holds:
// the bundle waits about a second for its job's poll.
//
//   build-bench/bench/corvane_end_to_end_bench [requests]
//
// A controller's connection with its first answer is measured too, with a new controller each time
// (one for every five requests). With CORVANE_BENCH_ROOT_LAYOUT set, the benchmark stops after laying
// out the distribution and waits until root has made its build directory and carrier root's, as a
// release is installed (it prints both paths and the file root creates when done), e.g. as root:
//   chown -R root:root BUILD CARRIER && chmod -R go-w BUILD CARRIER && touch DONE
// The test build pins a Node runtime stand-in of a few bytes; configured with
// -DCORVANE_BENCH_PINNED_NODE=/usr/bin/node it ships this machine's Node (about 100 MB) instead, so
// that each measurement of the build reads what a real distribution holds.
//
// With CORVANE_BENCH_PERF set, each run is also sampled with `perf record` on the actuator's
// process, and the share of its samples inside ML-DSA signing is printed (perf must be allowed to
// sample the user's own processes: kernel.perf_event_paranoid at 1 or below). Build from a Release
// configuration with the test kit (see CMakeLists.txt here), with `npm ci` run in
// <build>/tools/development-core, and run it as an unprivileged user: the programs refuse root.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "actuator/foundation/record_utilities.hpp"
#include "bench/enrolled_machine.hpp"
#include "bench/process_figures.hpp"
#include "tests/support/agent_requests.hpp"
#include "tests/support/browser_action_kit.hpp"
#include "tests/support/end_to_end_machine.hpp"

namespace corvane {
namespace {

using bench::percentile;
using bench::processorMilliseconds;

// Requests of each kind when none is named: enough for stable medians, short enough to run often.
constexpr int kDefaultRequests = 50;
constexpr const char* kProfile = "agent-profile";
constexpr const char* kActor = "actor-bench";
constexpr const char* kOrigin = "https://login.example.test";
// A browser action's frame may wait for the checkpoint's core round trips and the worker's grant.
constexpr std::chrono::seconds kFrameLimit{40};
// Ample time for the worker's park call to reach the actuator on loopback.
constexpr useconds_t kParkSettleMicroseconds = 100000;
// How long the connected agent is left asking nothing, to price a second of its pollers' polls: a
// run bundle waits about a second for its job's poll, so its figure holds about one such second.
constexpr int kIdleSeconds = 5;
// Controllers started for the connection figure: each is a process of its own, so fewer than the
// requests of the other kinds.
constexpr int kConnectionsPerRequests = 5;

Json mcpRequest(const std::string& method, const std::string& path, const Json& payload, const std::string& actor = kActor) {
    return testing::agentRequestLine(method, path, payload, kProfile, actor);
}

// `perf record` on one process while it lives; the share of its samples in ML-DSA signing.
class Sampling {
public:
    Sampling(pid_t pid, const std::string& output) : output_(output) {
        if (!std::getenv("CORVANE_BENCH_PERF")) return;
        perf_ = ::fork();
        if (perf_ == 0) {
            const std::string target = std::to_string(pid);
            ::execlp("perf", "perf", "record", "-q", "-F", "2000", "-g", "-p", target.c_str(), "-o", output.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::usleep(300000);  // perf attaches before the first request
    }
    // Stops sampling; the signing share in percent, or a negative number when nothing was sampled.
    double signingShare() {
        if (perf_ <= 0) return -1;
        ::kill(perf_, SIGINT);
        ::waitpid(perf_, nullptr, 0);
        const std::string command = "perf report -q -i " + output_ +
                                    " --children --stdio --sort symbol 2>/dev/null | grep -m1 'MlDsa65SigningKey::sign'";
        FILE* report = ::popen(command.c_str(), "r");
        char line[512] = {};
        double share = -1;
        if (report && std::fgets(line, sizeof(line), report)) share = std::strtod(line, nullptr);
        if (report) ::pclose(report);
        return share;
    }

private:
    std::string output_;
    pid_t perf_ = -1;
};

struct Figures {
    std::vector<double> wallMilliseconds;
    // Each request's own: a moment when the machine ran the actuator slowly (this host's other
    // guests, its caches) lifts a few of them and the mean with them, but hardly the median.
    std::vector<double> requestActuatorMilliseconds;
    // The part of the actuator's time spent in the kernel on its behalf (its system calls, the
    // loopback network, page faults): how much of the figure is the machine's kernel rather than
    // the code.
    double actuatorSystemMilliseconds = 0;
    // The development core's, beside it: the core's work per request is the same in every build, so
    // it shows how fast the machine ran, and two runs compare by the ratio of the two.
    double coreMilliseconds = 0;
    double signingShare = -1;

    // The actuator's time over the whole run, per request: the requests follow one another, so
    // their own figures add up to it.
    double actuatorMean() const {
        if (requestActuatorMilliseconds.empty()) return 0;
        return std::accumulate(requestActuatorMilliseconds.begin(), requestActuatorMilliseconds.end(), 0.0) /
               static_cast<double>(requestActuatorMilliseconds.size());
    }
};

void print(const char* kind, const Figures& figures, int requests) {
    std::printf("%-12s actuator CPU %.2f ms/request (median %.2f, p90 %.2f; system %.2f; core CPU %.2f ms); "
                "wall median %.1f ms, p90 %.1f ms",
                kind, figures.actuatorMean(), percentile(figures.requestActuatorMilliseconds, 0.5),
                percentile(figures.requestActuatorMilliseconds, 0.9), figures.actuatorSystemMilliseconds / requests,
                figures.coreMilliseconds / requests,
                percentile(figures.wallMilliseconds, 0.5), percentile(figures.wallMilliseconds, 0.9));
    if (figures.signingShare >= 0) std::printf("; ML-DSA signing %.1f %% of the actuator's samples", figures.signingShare);
    std::printf("\n");
}

// Runs `one` `requests` times, measuring the actuator around the whole run.
Figures measure(testing::EndToEndMachine& machine, int requests, const std::string& name,
                const std::function<double()>& one) {
    Figures figures;
    Sampling sampling(machine.servicePID(), machine.home().path() + "/" + name + ".perf");
    const pid_t actuator = machine.servicePID();
    const bench::ProcessorTime before = bench::processorTime(actuator);
    const double coreBefore = processorMilliseconds(machine.core().pid());
    double requestStart = bench::processorClockMilliseconds(actuator);
    for (int i = 0; i < requests; ++i) {
        figures.wallMilliseconds.push_back(one());
        const double requestEnd = bench::processorClockMilliseconds(actuator);
        figures.requestActuatorMilliseconds.push_back(requestEnd - requestStart);
        requestStart = requestEnd;
    }
    const bench::ProcessorTime after = bench::processorTime(actuator);
    figures.actuatorSystemMilliseconds = after.system - before.system;
    figures.coreMilliseconds = processorMilliseconds(machine.core().pid()) - coreBefore;
    figures.signingShare = sampling.signingShare();
    return figures;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int run(int requests) {
    ::signal(SIGPIPE, SIG_IGN);
    testing::EndToEndMachine machine(testing::EndToEndPrograms{
        CORVANE_ACTUATOR_PATH, CORVANE_BROWSER_WORKER_PATH, CORVANE_DEVELOPMENT_ADMINISTRATOR_PATH});
    machine.core().control("POST", "/_dev/vault/items",
                           Json{{"item_id", "item-login"}, {"value", "Bench-Login-Secret"},
                                {"safe_metadata", {{"site", "login.example.test"}}}});
    machine.core().control("POST", "/_dev/vault/items",
                           Json{{"item_id", "item-token"}, {"field_name", "api_token"}, {"value", "bench-api-token"}});
    if (!bench::startEnrolledMachine(machine, kActor)) return 1;
    machine.core().control("POST", "/_dev/browser/approval", Json{{"approve", true}});

    const std::unique_ptr<testing::AgentSession> agent = machine.agentSession();
    agent->ask(mcpRequest("POST", "/v1/machine-seed/requester-apps/connect",
                          Json{{"requested_display_name", "Benchmark agent"}}, ""));

    // A relayed core request: the agent's line through the controller and the actuator to the core
    // and back, with every check the relay makes.
    bool failed = false;
    const Figures relays = measure(machine, requests, "relay", [&] {
        const auto start = std::chrono::steady_clock::now();
        const Json reply = readJSONOrThrow(agent->ask(mcpRequest("GET", "/v1/services", nullptr)));
        if (reply["authorized"] != true) failed = true;
        return millisecondsSince(start);
    });

    const Json runBundle{
        {"delivery_target_id", "this-machine"},
        {"command", "print the token"},
        {"working_directory", machine.home().path()},
        {"command_descriptor", testing::simpleCommandDescriptor({"/bin/sh", "-c", "printf 'token=%s\\n' \"$API_TOKEN\""})},
        {"bindings",
         {{{"binding_name", "token"}, {"item_id", "item-token"}, {"field_name", "api_token"}, {"env_var", "API_TOKEN"}}}}};
    const Figures bundles = measure(machine, requests, "run-bundle", [&] {
        const auto start = std::chrono::steady_clock::now();
        const Json queued = readJSONOrThrow(agent->ask(mcpRequest("POST", "/v1/vault/secret-actions/run-bundles", runBundle)));
        const std::string requestID = textField(queued["result"], "request_id");
        const Json outcome = readJSONOrThrow(agent->ask(mcpRequest("GET", "/v1/requests/" + requestID + "/wait", nullptr)));
        if (outcome["result"]["result"]["status"] != "inject_delivered") failed = true;
        return millisecondsSince(start);
    });

    // Every poller of the agent has started by now.
    const double idleStart = bench::processorClockMilliseconds(machine.servicePID());
    ::sleep(kIdleSeconds);
    const double idlePerSecond = (bench::processorClockMilliseconds(machine.servicePID()) - idleStart) / kIdleSeconds;

    std::unique_ptr<testing::NativeMessagingHarness> browser = machine.startBrowser();
    browser->send(Json{{"type", "hello"}, {"browser_channel_id", "channel-1"}, {"extension_version", "1.0.0"}});
    browser->nextFrame();
    browser->send(testing::contextUpsertFor(testing::sampleDestination()));
    browser->nextFrame();
    const Figures fills = measure(machine, requests, "login-fill", [&] {
        browser->send(Json{{"type", "execute_next"}, {"browser_channel_id", "channel-1"}});
        // The worker's call is parked before the agent asks, as a waiting browser's is; the pause
        // lies outside the measured time.
        ::usleep(kParkSettleMicroseconds);
        const auto start = std::chrono::steady_clock::now();
        agent->send(mcpRequest("POST", "/v1/vault/secret-actions/browser-password",
                               Json{{"action", "login"}, {"browser_context", {{"top_level_origin", kOrigin}}}}));
        const Json frame = browser->nextFrame(kFrameLimit).value_or(Json());
        browser->send(Json{{"type", "fill_result"}, {"action_id", frame["action_id"]}, {"status", "filled"}});
        browser->nextFrame();
        browser->send(Json{{"type", "fill_observations"},
                           {"action_id", frame["action_id"]},
                           {"observations", {{"password_cleared", true}}}});
        const Json reply = readJSONOrThrow(agent->nextLine());
        if (reply["result"]["stage"] != "delivered") failed = true;
        return millisecondsSince(start);
    });
    agent->finish();
    browser->closeInput();

    // A controller's connection and its first answer: a new agent's controller process connects (the
    // actuator admits it, measuring the build it comes from) and relays one core request.
    const int connectionCount = std::max(1, requests / kConnectionsPerRequests);
    const Figures connections = measure(machine, connectionCount, "connection", [&] {
        const auto start = std::chrono::steady_clock::now();
        const std::unique_ptr<testing::AgentSession> another = machine.agentSession();
        const Json reply = readJSONOrThrow(another->ask(mcpRequest("GET", "/v1/services", nullptr)));
        const double wall = millisecondsSince(start);
        if (reply["authorized"] != true) failed = true;
        another->finish();
        return wall;
    });

    print("connection", connections, connectionCount);
    print("relay", relays, requests);
    print("run bundle", bundles, requests);
    print("login fill", fills, requests);
    // What a bundle adds to the actuator's work: its second less what that second costs anyway.
    std::printf("%-12s actuator CPU %.2f ms per second, the agent connected and asking nothing; a run bundle "
                "beyond one such second: mean %.2f, median %.2f ms\n",
                "idle agent", idlePerSecond, bundles.actuatorMean() - idlePerSecond,
                percentile(bundles.requestActuatorMilliseconds, 0.5) - idlePerSecond);
    if (failed) std::fprintf(stderr, "some requests did not end as delivered\n");
    return failed ? 1 : 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : corvane::kDefaultRequests;
    try {
        return corvane::run(requests);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
}
