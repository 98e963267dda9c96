#pragma once

// Each job in a cgroup of its own, where the machine offers one: what a process cannot leave by
// itself (a new session, a double fork, a cleared environment, a non-dumpable image) keeps it in
// the cgroup its parent was in, so a job's cgroup holds every process the job started, and the
// kernel ends them all at once (cgroup.kill), forks racing or not.
//
// Where: the cgroup v2 this process was started in (its "0::" line of /proc/self/cgroup, under the
// cgroup2 mount), only when it was given to the service for itself: a service manager marked it as
// one it delegates (the extended attribute "trusted.delegate" or "user.delegate" set to "1", as
// systemd marks a unit's cgroup with Delegate=yes from version 251 on, and as the run command marks
// the cgroup it makes for the service), or the service was started with kServiceCgroupGivenVariable
// set to "1" (the systemd unit, whose manager may mark nothing the service can read). Never because
// the cgroup is its user's: every cgroup of a user's session (a terminal's, an editor's, a build's)
// is, and holds what the user started there. A given cgroup must also be its user's to divide.
// Then everything in and beneath it is the service's: jobs go to child cgroups named with
// kJobCgroupPrefix, the service's pid and start time and a count (names only: no name spares a
// cgroup). The keeper moves itself into its job's cgroup before it forks the command
// (child_keeper_main.cpp), so nothing of the job exists outside.
// The service's own cgroup is the service's alone: the keepers it starts pass through it (from their
// spawn to their move), nothing else belongs there. A process of the job can still leave its cgroup
// by writing itself into another one its user may write, the service's own among them (its
// cgroup.procs is the user's: the keeper's move needs it), or one it makes beneath it. So at the
// service's start every cgroup beneath it is ended whole, whatever its name or type, and every
// process in it but the service (no other run's can still be running: its service would have been
// in this cgroup); at each job's end, whatever else is in the service's cgroup, and every cgroup
// beneath it that is no live job's. A job's process may make a cgroup beneath the service's
// threaded and move its threads there: a threaded cgroup takes no cgroup.kill and lists no
// processes, so its processes are found through its cgroup.threads and the service's cgroup.procs
// (which lists every process of its threaded subtree) and ended whatever /proc/PID/cgroup names.
// A process of the user may also move the service itself into a cgroup beneath its own: the
// service moves itself back first, and never ends a cgroup that holds it (said in its log).
// Anywhere else (a cgroup not given to the service, no cgroup2 mount, a read-only one) the service
// ends nothing it did not start: jobs run without cgroups of their own, what ends a job is its
// keeper and the service's subreaper sweep (job_orphans.hpp), and the job marker
// (leftover_job_processes.hpp), at the job's end and after a killed service; the service says so
// once, in its log. The same holds where the given cgroup cannot give a job a cgroup of its own (a
// job turned it into a threaded domain, or it hands controllers on): said once, and nothing in it
// is taken for a leftover from then on.
//
// Thread contract: placeJobsInCgroups runs once, at the start of a service, before its first job;
// after it the place is only read, and any thread may make and end job cgroups. One lock guards the
// names of the live job cgroups, held only to read or change them.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace corvane::process {

// The names of job cgroups, beneath the service's own.
inline constexpr std::string_view kJobCgroupPrefix = "corvane-job-";

// The setting that says the service's cgroup was given to it ("1"), for a service manager that
// delegates a cgroup without marking it where the service can read the mark.
inline constexpr std::string_view kServiceCgroupGivenVariable = "CORVANE_SERVICE_CGROUP_DELEGATED";

// How long one clearance of the service's cgroup waits, all its cgroups together (a start's, or a
// job's end's: its cgroup and whatever else is no live job's), for the kernel to empty what it
// ended, before it says what it could not end and leaves it to the next: killed processes go at
// once, unless one is stuck in the kernel (a hung file system). A start with it goes on at once
// (what a run command waits for), however many cgroups a job made.
inline constexpr std::chrono::milliseconds kCgroupClearanceLimit{3000};

// At the start of a service: finds whether its cgroup was given to it (above); if so, ends every
// other process in it and every cgroup beneath it whole (removing it), and from then on has the
// child runner place each job in a new one. Gives how many cgroups beneath it were ended. Never
// throws; without a place, jobs run without cgroups of their own, and that is said once.
std::size_t placeJobsInCgroups();

// Whether jobs get cgroups of their own: placeJobsInCgroups found a place and no job has found it
// unable to give one since (for the service's start line, the job-end sweep and tests).
bool jobsRunInCgroups();

// How a cgroup is ended: through cgroup.kill (the kernel kills every process in it at once, forks
// included), or where that file is missing (kernels before 5.14) by freezing it and killing every
// process it lists until none is left.
enum class CgroupEnding { killFile, freezeAndKill };

// Ends every process in the cgroup `name` beneath the directory `parent`, waits (up to
// kCgroupClearanceLimit) until it holds none, and removes it with everything beneath it, however
// deep. False when it could not be removed (it stays for the next start). The ending asked for is
// used where the kernel offers it; the freezing one otherwise (a threaded cgroup takes no
// cgroup.kill: the processes of the threads it lists are killed). A cgroup beneath the service's
// that holds the service itself is left alone.
bool endCgroup(int parent, const std::string& name, CgroupEnding ending = CgroupEnding::killFile);

namespace job_cgroups {

// One job's cgroup, made before its keeper starts and ended after the keeper was reaped.
class JobCgroup {
public:
    // A new empty job cgroup, or none where jobs are not placed in cgroups or it cannot be made (then
    // no later job gets one either: the fallback is said once and kept).
    static std::optional<JobCgroup> make();

    JobCgroup(JobCgroup&&) noexcept = default;
    JobCgroup& operator=(JobCgroup&&) noexcept = default;
    JobCgroup(const JobCgroup&) = delete;
    JobCgroup& operator=(const JobCgroup&) = delete;
    // Ends it, if end() was not called.
    ~JobCgroup();

    // Its directory, open for the keeper, which moves itself in through its cgroup.procs.
    int directory() const { return directory_.get(); }
    // Ends every process in it and removes it, then whatever is in the service's cgroup that does not
    // belong there, and every cgroup beneath it that is no live job's; once.
    void end();

private:
    JobCgroup(std::string name, UniqueFd directory) : name_(std::move(name)), directory_(std::move(directory)) {}

    std::string name_;
    UniqueFd directory_;
};

}  // namespace job_cgroups
}  // namespace corvane::process
