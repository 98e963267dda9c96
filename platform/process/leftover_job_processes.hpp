#pragma once

// The processes a job left when the service that ran it was itself killed: its keeper and command
// died with it, but what they had started apart (a background child, one in a session of its own)
// went on under init with the job's environment, its secrets in it. Every command a job runs
// carries a variable naming its job, which its descendants inherit; the next start of the service
// ends every process of its user whose environment names a job it knows was cut off. (At a job's
// end its keeper, a subreaper, has ended what reached it, and its cgroup, where it has one, the
// rest: no sweep of all the user's processes runs after every job.)
//
// Thread contract: stateless; runs on the caller's thread.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace corvane::process {

// The variable that names the job in the environment of its command ("<variable>=<job id>").
inline constexpr std::string_view kJobMarkerVariable = "CORVANE_DELIVERY_JOB";

// Kills every process of this user whose environment holds kJobMarkerVariable with one of the job
// ids: each found is stopped first and /proc is listed again until a pass finds none new
// (stopped_sweep.hpp), so a process that forks away from itself faster than one listing is ended
// with all it made. A process is looked at through a pidfd opened before its environment is read
// and still alive after, so the signal never reaches another process that took a reused pid. The
// environment read is wiped. Gives how many were killed. Never throws. Run at a start for the jobs
// a killed run cut off.
std::size_t endLeftoverJobProcesses(const std::set<std::string>& jobIDs);

}  // namespace corvane::process
