#pragma once

// What a dead keeper leaves. A keeper is the child subreaper of its job, so while it lives every
// process of the job stays under it and ends with the job. A keeper that dies before its job ended
// (its own command killed it) hands what it held to the nearest subreaper above it, or to init,
// where it would outlive the job with the job's environment (its secrets). A service that starts
// jobs makes itself that subreaper: such a process then becomes the service's own child, and the
// child runner ends it once it has reaped the dead keeper. A process a keeper starts is never
// mistaken for an orphan: the runner's record of the keepers it started is read before and after
// the children are listed, and a keeper being started meanwhile calls the sweep off.
//
// Thread contract: process-wide; any thread may start, reap and sweep. One lock guards the record
// of the keepers; it is held only to read or change that record, never across a spawn, a signal or
// a wait.

#include <sys/types.h>

namespace corvane::process {

// Makes this process the child subreaper of every job it starts. Once, at the start of a service.
// Throws "NSPOSIXErrorDomain" with the errno when the kernel refuses.
void becomeSubreaperOfJobs();

namespace job_orphans {

// Brackets a keeper's spawn.
class KeeperSpawn {
public:
    KeeperSpawn();
    ~KeeperSpawn();
    KeeperSpawn(const KeeperSpawn&) = delete;
    KeeperSpawn& operator=(const KeeperSpawn&) = delete;
    // The spawn succeeded: this child is a keeper.
    void started(pid_t keeper);
};

// Whether the process `pid` names may be a keeper this process started: one it started and has not
// reaped, or, while a keeper's spawn is under way (its pid is not known yet), any child of this
// process. A process pinned before this is asked and alive after is no keeper when the answer is
// false.
bool mayBeKeeper(pid_t pid);

// The keeper was reaped; then every child of this process that is no keeper is a process a dead
// keeper left: it is killed and reaped, and so are the children each of them hands on as it dies,
// until none is left or kOrphanSweepPasses were made (only where this process is a subreaper; elsewhere they went to init and the
// keepers' own ending is all there is).
void keeperReaped(pid_t keeper);

}  // namespace job_orphans
}  // namespace corvane::process
