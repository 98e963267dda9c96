#include "platform/process/stopped_sweep.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "platform/process/pinned_process.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::process {

namespace {

bool sendThroughPidfd(int pidfd, int signal) { return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0; }

// The kernel's pids run up to its pid_max and start again from the bottom.
pid_t pidLimit() {
    char text[32] = {};
    const UniqueFd file(::open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC));
    const ssize_t count = file.valid() ? ::read(file.get(), text, sizeof text - 1) : -1;
    const long limit = count > 0 ? std::strtol(text, nullptr, 10) : 0;
    return limit > 0 ? static_cast<pid_t>(limit) : std::numeric_limits<pid_t>::max();
}

// The pid the kernel gave last (the last field of /proc/loadavg), or 0.
pid_t lastPidGiven() {
    char text[128] = {};
    const UniqueFd file(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC));
    const ssize_t count = file.valid() ? ::read(file.get(), text, sizeof text - 1) : -1;
    if (count <= 0) return 0;
    const char* field = std::strrchr(text, ' ');
    return field != nullptr ? static_cast<pid_t>(std::strtol(field + 1, nullptr, 10)) : 0;
}

// How many pids were given after `pid` up to `last`, counting across the wrap at pid_max: the
// smaller, the newer the process.
std::int64_t age(pid_t pid, pid_t last) {
    static const std::int64_t limit = pidLimit();
    return ((static_cast<std::int64_t>(last) - pid) % limit + limit) % limit;
}

}  // namespace

std::size_t stopFoundThenKill(const std::function<std::vector<pid_t>()>& list, const std::function<bool(pid_t)>& mayStopFirst,
                              const std::function<bool(pid_t)>& belongs, NewestProcesses newest) {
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
    // Pids of processes seen only once they had ended (zombies not reaped yet).
    std::set<pid_t> seenEnded;
    // Looks at the process `pid` names, stopped first where asked and allowed; true when it is one
    // not seen before that the sweep may stop, alive or just ended (a loop's generations end before
    // a slow look: that they come and go keeps the passes going).
    const auto look = [&](pid_t pid, bool stopFirst) {
        if (pid <= 0 || pid == ::getpid() || known(stopped, pid) || known(passedOver, pid) || seenEnded.contains(pid)) {
            return false;
        }
        UniqueFd pidfd = openPidfd(pid);
        if (!pidfd.valid()) return false;
        // Ended already: nothing to look at, but a sign of what may still be coming.
        if (pidfdHasExited(pidfd.get())) {
            seenEnded.insert(pid);
            return mayStopFirst(pid);
        }
        const bool stoppable = mayStopFirst(pid);
        const bool stoppedFirst = stopFirst && stoppable && sendThroughPidfd(pidfd.get(), SIGSTOP);
        // Alive after the examination as before it: what was read was this process's own.
        const bool member = belongs(pid) && !pidfdHasExited(pidfd.get());
        const bool unseen = stoppable;
        if (!member) {
            if (stoppedFirst) sendThroughPidfd(pidfd.get(), SIGCONT);
            passedOver.insert_or_assign(pid, std::move(pidfd));
        } else if (stoppedFirst || sendThroughPidfd(pidfd.get(), SIGSTOP)) {
            stopped.insert_or_assign(pid, std::move(pidfd));
        }
        return unseen;
    };
    try {
        for (int pass = 0; pass < kStoppedSweepPasses; ++pass) {
            bool unseen = false;
            // The processes given the last pids, each stopped at once: the one generation of a loop
            // alive now is among them, which a listing (slower than its life) would show only after
            // it ended. Again, for the one it made before it was stopped, until none is new.
            for (int probe = 0; newest == NewestProcesses::probed && probe < kNewestProbes; ++probe) {
                const pid_t last = lastPidGiven();
                bool found = false;
                for (pid_t back = 0; back < kNewestWindow; ++back) {
                    if (look(last - back, true)) found = true;
                }
                if (!found) break;
                unseen = true;
            }
            std::vector<pid_t> pids = list();
            // Newest first: the generation alive at the listing is the newest, and the first to end.
            const pid_t last = lastPidGiven();
            std::sort(pids.begin(), pids.end(), [last](pid_t a, pid_t b) { return age(a, last) < age(b, last); });
            for (const pid_t pid : pids) {
                if (look(pid, pass > 0)) unseen = true;
            }
            if (!unseen) break;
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
