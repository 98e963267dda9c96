#pragma once

// Ending processes that are found only by looking (a listing of /proc or of a cgroup) and that may
// race the looking by forking: a process that forks, leaves with setsid and exits, over and over,
// lives a few microseconds per generation, so one listing followed by kills finds a generation
// already gone and misses the next. A stopped process cannot fork. So every process found is first
// stopped (SIGSTOP, through a pidfd opened before it was examined), and the listing is made again
// until a pass finds nothing it had not stopped already; then all of them get SIGKILL.
//
// Thread contract: stateless; runs on the caller's thread.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace corvane::process {

// Passes a sweep makes before it kills what it stopped even though the last pass still found a new
// process: each pass stops what it finds, so a tree can only grow by what its unstopped members
// made in the time of one pass; a bound keeps a listing that never settles (another user's
// processes coming and going are never "found", only examined) from holding the caller.
inline constexpr int kStoppedSweepPasses = 64;

// Lists candidates with `list`, once per pass; each one not found before is pinned by a pidfd and
// examined with `belongs` (which reads what it needs of /proc/<pid>); a candidate that belongs and
// was still alive after the examination is stopped. After the last pass every stopped process gets
// SIGKILL. Gives how many were killed. Never throws.
std::size_t stopFoundThenKill(const std::function<std::vector<pid_t>()>& list, const std::function<bool(pid_t)>& belongs);

}  // namespace corvane::process
