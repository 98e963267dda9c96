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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/corvane_error.hpp"
#include "platform/process/child_runner.hpp"
#include "platform/process/pinned_process.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::process {
namespace {

// Listings of the children a sweep makes before it leaves the orphans to the next sweep: a keeper
// started during each of them calls it off, and the next job's end sweeps again. A spawn lasts well
// under the pause between two, so a few attempts see a quiet moment.
constexpr int kSweepAttempts = 8;
constexpr std::chrono::milliseconds kSweepPause{2};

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

// Kills and reaps the orphans among the children: a child's pid cannot be reused until this process
// reaps it, so the pidfd and the wait name the orphan listed.
void endOrphans() {
    Keepers& shared = keepers();
    for (int attempt = 0; attempt < kSweepAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kSweepPause);
        std::set<pid_t> known;
        std::uint64_t spawns = 0;
        {
            std::lock_guard<std::mutex> guard(shared.lock);
            if (shared.spawning > 0) continue;
            known = shared.running;
            spawns = shared.spawns;
        }
        std::vector<UniqueFd> orphans;
        std::vector<pid_t> orphanPids;
        for (const pid_t child : children()) {
            if (known.contains(child)) continue;
            UniqueFd pidfd = openPidfd(child);
            if (!pidfd.valid()) continue;
            orphans.push_back(std::move(pidfd));
            orphanPids.push_back(child);
        }
        {
            std::lock_guard<std::mutex> guard(shared.lock);
            // A keeper started since the record was read could be among the listed.
            if (shared.spawning > 0 || shared.spawns != spawns) continue;
        }
        for (std::size_t i = 0; i < orphans.size(); ++i) {
            killThroughPidfd(orphans[i].get());
            siginfo_t ended {};
            while (::waitid(P_PIDFD, static_cast<id_t>(orphans[i].get()), &ended, WEXITED) < 0 && errno == EINTR) {
            }
        }
        return;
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
