#include "platform/process/stopped_sweep.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>

#include "platform/process/pinned_process.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::process {

std::size_t stopFoundThenKill(const std::function<std::vector<pid_t>()>& list, const std::function<bool(pid_t)>& belongs) {
    // Every process examined, by pid, with the pidfd that pins it: a pid seen again names the same
    // process while its pidfd shows it alive (then it is not examined again), another one after.
    std::map<pid_t, UniqueFd> stopped;
    std::map<pid_t, UniqueFd> passedOver;
    const auto known = [](std::map<pid_t, UniqueFd>& examined, pid_t pid) {
        const auto found = examined.find(pid);
        if (found == examined.end()) return false;
        if (!pidfdHasExited(found->second.get())) return true;
        examined.erase(found);
        return false;
    };
    try {
        for (int pass = 0; pass < kStoppedSweepPasses; ++pass) {
            bool foundNew = false;
            for (const pid_t pid : list()) {
                if (pid == ::getpid() || known(stopped, pid) || known(passedOver, pid)) continue;
                UniqueFd pidfd = openPidfd(pid);
                if (!pidfd.valid()) continue;
                // Alive after the examination as before it: what was read was this process's own.
                if (!belongs(pid) || pidfdHasExited(pidfd.get())) {
                    passedOver.insert_or_assign(pid, std::move(pidfd));
                    continue;
                }
                if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGSTOP, nullptr, 0) != 0) continue;
                stopped.insert_or_assign(pid, std::move(pidfd));
                foundNew = true;
            }
            if (!foundNew) break;
        }
    } catch (...) {
        // Out of memory for a listing: what was stopped is killed, the rest left to the next sweep.
    }
    std::size_t killed = 0;
    for (const auto& [pid, pidfd] : stopped) {
        if (killThroughPidfd(pidfd.get())) ++killed;
    }
    return killed;
}

}  // namespace corvane::process
