#pragma once

// What the benchmarks read about a running process (from /proc and its processor clock), and their
// one percentile rule.

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::bench {

// The user and the system time of a process so far, in milliseconds (0 when it is gone).
struct ProcessorTime {
    double user = 0;
    double system = 0;
};

inline ProcessorTime processorTime(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) user = std::stoull(field);
        if (index == 15) {
            system = std::stoull(field);
            break;
        }
    }
    const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return ProcessorTime{static_cast<double>(user) * tick, static_cast<double>(system) * tick};
}

// User plus system time of a process so far, in milliseconds (0 when it is gone).
inline double processorMilliseconds(pid_t pid) {
    const ProcessorTime time = processorTime(pid);
    return time.user + time.system;
}

// The processor time of a process so far, in milliseconds, to the nanosecond: the scheduler's own
// count over all its threads, ended ones included, rather than /proc's ticks, which only split it
// between user and system. 0 when it is gone.
inline double processorClockMilliseconds(pid_t pid) {
    clockid_t clock{};
    timespec now{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A "Vm…" or "Threads" line of /proc/<pid>/status as its number (kB for memory), -1 when absent.
inline std::int64_t statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
    }
    return -1;
}

// The nearest-rank value at `fraction` (0.5 the median); 0 for no values.
inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace corvane::bench
