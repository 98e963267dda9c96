#include "platform/process/job_orphans.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/corvane_error.hpp"
#include "platform/process/child_runner.hpp"
#include "platform/process/pinned_process.hpp"
#include "platform/process/process_info.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::process {
namespace {

// Listings of the children a sweep makes in a row, each called off by a keeper started during it,
// before it leaves the orphans to the next sweep (the next job's end sweeps again). A spawn lasts well
// under the pause between two, so a few attempts see a quiet moment.
constexpr int kSweepAttempts = 8;
constexpr std::chrono::milliseconds kSweepPause{2};
// Passes of killing and reaping a sweep makes: each pass ends one generation of what the dead
// keeper left (an orphan's children come here only as it dies), and a tree that makes a new
// generation as fast as they end (a process forking away from itself in a loop) would otherwise
// hold the job's end for ever. What is left after them is the job's cgroup's and the marker
// sweep's (job_cgroups.hpp, leftover_job_processes.hpp), and the next job's end sweeps again.
constexpr int kOrphanSweepPasses = 64;

struct Keepers {
    std::mutex lock;
    std::set<pid_t> running;    // lock
    int spawning = 0;           // lock
    std::uint64_t spawns = 0;   // lock; spawns begun, ever
};

Keepers& keepers() {
    // Never destroyed: a job may end on a detached thread while the process's statics go.
    static Keepers* const shared = new Keepers();
    return *shared;
}

bool isSubreaper() {
    int subreaper = 0;
    return ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0;
}

// Every child of this process, as the kernel lists them per thread.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return found;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
        UniqueFd list(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!list.valid()) continue;
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t count = ::read(list.get(), buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            text.append(buffer, static_cast<std::size_t>(count));
        }
        pid_t pid = 0;
        for (const char c : text) {
            if (c >= '0' && c <= '9') {
                pid = pid * 10 + (c - '0');
            } else if (pid > 0) {
                found.push_back(pid);
                pid = 0;
            }
        }
        if (pid > 0) found.push_back(pid);
    }
    ::closedir(tasks);
    return found;
}

// Kills and reaps the orphans among the children, pass after pass: a child's pid cannot be reused
// until this process reaps it, so the pidfd and the wait name the orphan listed. An orphan's own
// children come to this process only as that orphan dies, after its pass listed what was there, so
// the sweep ends once a pass lists none (as a keeper's own end does), whatever the depth of the
// tree the dead keeper left, or after kOrphanSweepPasses.
void endOrphans() {
    Keepers& shared = keepers();
    int calledOff = 0;
    for (int pass = 0; pass < kOrphanSweepPasses;) {
        if (calledOff > 0) {
            if (calledOff >= kSweepAttempts) return;
            std::this_thread::sleep_for(kSweepPause);
        }
        std::set<pid_t> known;
        std::uint64_t spawns = 0;
        {
            std::lock_guard<std::mutex> guard(shared.lock);
            if (shared.spawning > 0) {
                ++calledOff;
                continue;
            }
            known = shared.running;
            spawns = shared.spawns;
        }
        std::vector<UniqueFd> orphans;
        for (const pid_t child : children()) {
            if (known.contains(child)) continue;
            UniqueFd pidfd = openPidfd(child);
            if (pidfd.valid()) orphans.push_back(std::move(pidfd));
        }
        {
            std::lock_guard<std::mutex> guard(shared.lock);
            // A keeper started since the record was read could be among the listed.
            if (shared.spawning > 0 || shared.spawns != spawns) {
                ++calledOff;
                continue;
            }
        }
        if (orphans.empty()) return;
        for (const UniqueFd& orphan : orphans) {
            killThroughPidfd(orphan.get());
            siginfo_t ended {};
            while (::waitid(P_PIDFD, static_cast<id_t>(orphan.get()), &ended, WEXITED) < 0 && errno == EINTR) {
            }
        }
        calledOff = 0;
        ++pass;
    }
}

}  // namespace

void becomeSubreaperOfJobs() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw CorvaneError(kChildProcessErrorDomain, errno, std::strerror(errno));
}

namespace job_orphans {

KeeperSpawn::KeeperSpawn() {
    Keepers& shared = keepers();
    std::lock_guard<std::mutex> guard(shared.lock);
    ++shared.spawning;
    ++shared.spawns;
}

KeeperSpawn::~KeeperSpawn() {
    Keepers& shared = keepers();
    std::lock_guard<std::mutex> guard(shared.lock);
    --shared.spawning;
}

void KeeperSpawn::started(pid_t keeper) {
    Keepers& shared = keepers();
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.running.insert(keeper);
}

bool mayBeKeeper(pid_t pid) {
    {
        Keepers& shared = keepers();
        std::lock_guard<std::mutex> guard(shared.lock);
        if (shared.running.contains(pid)) return true;
        if (shared.spawning == 0) return false;
    }
    // A keeper being spawned is this process's child, whose pid is not known yet: only a child may
    // be it (an orphan a dead keeper handed here is one too, and waits for the next sweep); one of
    // any other parent is no keeper, so a sweep at one job's end still ends it while another job's
    // keeper starts. A process gone meanwhile cannot be read: it may have been the keeper.
    const std::optional<ProcessStat> stat = readProcessStat(pid);
    return !stat || stat->parent == ::getpid();
}

void keeperReaped(pid_t keeper) {
    {
        Keepers& shared = keepers();
        std::lock_guard<std::mutex> guard(shared.lock);
        shared.running.erase(keeper);
    }
    if (isSubreaper()) endOrphans();
}

}  // namespace job_orphans
}  // namespace corvane::process
