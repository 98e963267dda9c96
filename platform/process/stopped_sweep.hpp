#pragma once

// Ending processes that are found only by looking (a listing of /proc or of a cgroup) and that may
// race the looking by forking: a process that forks, leaves with setsid and exits, over and over,
// lives a few microseconds per generation, so one listing followed by kills finds a generation
// already gone and misses the next. A stopped process cannot fork. So every process found is
// stopped (SIGSTOP, through a pidfd opened before it was examined), and the listing is made again
// until a pass finds no process it had not seen, alive or just ended (a loop's generations end
// before a slow look, and keep coming); then all of them get SIGKILL. A generation
// lives too briefly to be examined before it is stopped: from the second pass on, a process not
// seen before that may be stopped is stopped first, newest first, then examined, and let go on
// (SIGCONT) when it does not belong: such a process of another job is paused for the moment of a
// look, the price of ending a loop that no look could otherwise catch. Where a listing is slower than
// a generation's life (/proc with many processes), the process given the last pid is looked at
// first in each pass: that is the loop's live generation.
// A process that was let go, or would have been killed, stays stopped for good if the sweeping
// process dies between its SIGSTOP and its SIGCONT or SIGKILL (a service killed mid-sweep): so,
// where a record is kept (keepStopRecord), each process is noted there (pid and start) before it
// is stopped, and the next start of the service lets go whatever the record names that is still
// that process and still stopped; the record is emptied whenever no sweep runs.
//
// Thread contract: sweeps run on their callers' threads, any number at once. One lock guards the
// record (its descriptor and the count of sweeps running); it is held only for a write or a
// truncation of that file, never across a signal or a wait.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::process {

// Passes a sweep makes before it kills what it stopped even though the last pass still found a new
// process: each pass stops what it finds, so a tree can only grow by what its unstopped members
// made in the time of one pass; a bound keeps a listing that never settles (another user's
// processes coming and going are never "found", only examined) from holding the caller.
inline constexpr int kStoppedSweepPasses = 64;

// Looks at the newest processes, again and again while it finds new ones, at most this many times
// in a pass: a look that stops a generation of a loop finds the next only if it was made before the
// stop, so a loop is stopped within a few; the bound keeps a machine that starts processes without
// pause from holding the sweep.
inline constexpr int kNewestProbes = 16;
// The pids given last that each look covers: other processes started meanwhile (a busy machine)
// take pids between a loop's generations.
inline constexpr pid_t kNewestWindow = 16;

// Descriptors one sweep holds at most, whatever the machine runs (its caller's limit is 1 024 under
// the launcher and under a user unit, and sweeps run side by side): a process the sweep passed over
// or saw ended is pinned by its pidfd while fewer than kPinnedSeenLimit are, and known by its start
// (pid and clock ticks since boot, read again when the pid comes up again) beyond that; the processes
// it stopped are killed at once whenever kPinnedStoppedLimit of them wait for the end. Without a
// bound, thousands of processes (a loop's zombies) took every descriptor, and the sweep could no
// longer pin, so no longer stop, the one process that mattered.
inline constexpr std::size_t kPinnedSeenLimit = 128;
inline constexpr std::size_t kPinnedStoppedLimit = 64;

// The record of the processes a sweep stopped, in the service's application-support directory.
inline constexpr std::string_view kStopRecordFileName = "stopped-by-a-sweep";
// A record longer than this is read this far: each line is one stop, and sweeps empty it; only a
// run killed in a sweep over thousands of processes leaves more, and what is not read stays stopped.
inline constexpr std::size_t kStopRecordReadBytes = 1 << 20;

// At a service's start, before its first sweep: sends SIGCONT to every process the record at
// `path` names (left by a run that died mid-sweep) that is still the process noted (the same pid,
// start and boot), of this user and stopped; then keeps the record, emptied, for this run's sweeps.
// Gives how many were let go. Never throws; without a record (it cannot be opened) sweeps note
// nothing.
std::size_t keepStopRecord(const std::string& path);

// Whether each pass also looks at the process the kernel gave the last pid (where the candidates
// are every process of a user, so a loop's generation may be among them).
enum class NewestProcesses { listedOnly, probed };

// Lists candidates with `list`, once per pass; each one not seen before is pinned by a pidfd and
// examined with `belongs` (which reads what it needs of /proc/<pid>); a candidate that belongs and
// was still alive after the examination is stopped. `mayStopFirst` says whether a process not seen
// in an earlier pass may be stopped before it is examined (one of the sweep's own user that is no
// process the caller must never pause); only such processes keep the passes going. After the last
// pass every stopped process gets SIGKILL (earlier, whenever
// kPinnedStoppedLimit of them wait).
// Gives how many were killed. Never throws.
std::size_t stopFoundThenKill(const std::function<std::vector<pid_t>()>& list, const std::function<bool(pid_t)>& mayStopFirst,
                              const std::function<bool(pid_t)>& belongs,
                              NewestProcesses newest = NewestProcesses::listedOnly);

}  // namespace corvane::process
