// The start's sweep for a killed run's cut-off jobs (endLeftoverJobProcesses) where its user runs
// many idle processes (a desktop's, a build's daemons): every process of the machine is looked at
// once, the user's environments read, and the listing made again until a pass finds nothing new.
// The processes are started before the timing (copies of sleep, with a small environment), the job
// named is none of theirs, so the sweep ends nothing; its wall time per call is the figure.
//   build-bench/bench/corvane_leftover_sweep_bench [--idle=N]   (N idle processes, default 2000)
// Run as an unprivileged user: as root every process of the machine would be "the user's".
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/process/leftover_job_processes.hpp"

namespace {

// Idle processes of this user while the sweep is timed.
int idleProcesses = 2000;

std::vector<pid_t> startIdle(int count) {
    std::vector<pid_t> pids;
    std::string path = "/bin/sleep";
    std::string seconds = "3600";
    std::string variable = "IDLE=1";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    char* envp[] = {variable.data(), nullptr};
    for (int index = 0; index < count; ++index) {
        pid_t pid = -1;
        if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp) == 0) pids.push_back(pid);
    }
    return pids;
}

void BM_StartSweepWithIdleProcesses(benchmark::State& state) {
    const std::vector<pid_t> idle = startIdle(idleProcesses);
    const std::set<std::string> cutOff{"job-of-none-of-them"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(corvane::process::endLeftoverJobProcesses(cutOff));
    }
    state.counters["idle"] = static_cast<double>(idle.size());
    for (const pid_t pid : idle) ::kill(pid, SIGKILL);
    for (const pid_t pid : idle) ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_StartSweepWithIdleProcesses)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int index = 0; index < argc; ++index) {
        if (std::strncmp(argv[index], "--idle=", 7) == 0) {
            idleProcesses = std::atoi(argv[index] + 7);
        } else {
            rest.push_back(argv[index]);
        }
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
