/*
 * Finds a process's parent, stops it with a signal and polls its state until the stop shows.
 */
#include "tests/support/stopped_keeper.hpp"

#include <signal.h>

#include <optional>
#include <string>

#include "platform/process/process_info.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::testing {
namespace {

// The state letter of /proc/PID/stat (after the name's closing parenthesis), or '?'.
char stateOf(pid_t pid) {
    const std::string stat = readTextFile("/proc/" + std::to_string(pid) + "/stat");
    // The name may itself contain parentheses, so the last one counts: in "7 (a) b) T 1" the state
    // is T, two characters after it.
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

}  // namespace

pid_t stopKeeperOf(pid_t command) {
    const std::optional<process::ProcessStat> stat = process::readProcessStat(command);
    // A parent of 1 or less is not a keeper, so no signal is sent.
    if (!stat || stat->parent <= 1 || ::kill(stat->parent, SIGSTOP) != 0) return -1;
    const pid_t keeper = stat->parent;
    return eventually([&] { return stateOf(keeper) == 'T'; }) ? keeper : -1;
}

}  // namespace corvane::testing
