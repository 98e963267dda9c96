#pragma once

// Each job in a cgroup of its own, where the machine offers one: what a process cannot leave by
// itself (a new session, a double fork, a cleared environment, a non-dumpable image) keeps it in
// the cgroup its parent was in, so a job's cgroup holds every process the job started, and the
// kernel ends them all at once (cgroup.kill), forks racing or not.
//
// Where: the cgroup v2 this process was started in (its "0::" line of /proc/self/cgroup, under the
// cgroup2 mount), when this process's user may make cgroups beneath it and move processes into
// them: a subtree delegated to the service (a systemd unit with Delegate=yes, or a cgroup a root
// run command made and handed to the service's user). Jobs go to child cgroups named with
// kJobCgroupPrefix, the service's pid and start time and a count; everything else there is left
// alone, and so are the job cgroups of a service that still runs. The keeper moves itself into its job's
// cgroup before it forks the command (child_keeper_main.cpp), so nothing of the job exists outside.
// A process of the job can still leave by writing itself into another cgroup its user may write
// (the service's own among them): that is a deliberate move through the cgroup files, not a way of
// starting processes, and the job marker (leftover_job_processes.hpp) still names such a process
// after a killed service unless it also cleared its environment or its image is unreadable.
// Elsewhere (no cgroup2 mount, a read-only one, a cgroup of the service that is not its user's)
// jobs run without one, and what ends a job is its keeper and the service's subreaper sweep
// (job_orphans.hpp), and, after a killed service, the job marker (leftover_job_processes.hpp).
//
// Thread contract: placeJobsInCgroups runs once, at the start of a service, before its first job;
// after it the place is only read, and any thread may make and end job cgroups. No lock is held.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace corvane::process {

// The names of job cgroups, beneath the service's own; what else is there is never touched.
inline constexpr std::string_view kJobCgroupPrefix = "corvane-job-";

// How long ending a job cgroup waits for the kernel to empty it before it leaves the cgroup to the
// next start: killed processes go at once, unless one is stuck in the kernel (a hung file system).
inline constexpr std::chrono::milliseconds kJobCgroupEmptyingLimit{5000};

// At the start of a service: finds where jobs can have cgroups of their own (above), ends every job
// cgroup a run that is gone left there whole and removes it, and from then on has the child runner
// place each job in a new one. Gives how many leftover job cgroups were ended. Never throws;
// without a place, jobs run as before.
std::size_t placeJobsInCgroups();

// Whether placeJobsInCgroups found a place (for the service's start line and tests).
bool jobsRunInCgroups();

// How a cgroup is ended: through cgroup.kill (the kernel kills every process in it at once, forks
// included), or where that file is missing (kernels before 5.14) by freezing it and killing every
// process it lists until none is left.
enum class CgroupEnding { killFile, freezeAndKill };

// Ends every process in the cgroup `name` beneath the directory `parent`, waits (up to
// kJobCgroupEmptyingLimit) until it holds none, and removes it. False when it could not be removed
// (it stays for the next start). The ending asked for is used where the kernel offers it; the
// freezing one otherwise.
bool endCgroup(int parent, const std::string& name, CgroupEnding ending = CgroupEnding::killFile);

namespace job_cgroups {

// One job's cgroup, made before its keeper starts and ended after the keeper was reaped.
class JobCgroup {
public:
    // A new empty job cgroup, or none where jobs are not placed in cgroups or it cannot be made.
    static std::optional<JobCgroup> make();

    JobCgroup(JobCgroup&&) noexcept = default;
    JobCgroup& operator=(JobCgroup&&) noexcept = default;
    JobCgroup(const JobCgroup&) = delete;
    JobCgroup& operator=(const JobCgroup&) = delete;
    // Ends it, if end() was not called.
    ~JobCgroup();

    // Its directory, open for the keeper, which moves itself in through its cgroup.procs.
    int directory() const { return directory_.get(); }
    // Ends every process in it and removes it; once.
    void end();

private:
    JobCgroup(std::string name, UniqueFd directory) : name_(std::move(name)), directory_(std::move(directory)) {}

    std::string name_;
    UniqueFd directory_;
};

}  // namespace job_cgroups
}  // namespace corvane::process
