#include "platform/process/stopped_sweep.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/files/regular_file.hpp"
#include "platform/process/pinned_process.hpp"
#include "platform/process/process_info.hpp"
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

// Whether the process a pidfd names has not been reaped yet (a zombie included): its pid cannot
// name another process meanwhile.
bool notReaped(int pidfd) { return sendThroughPidfd(pidfd, 0); }

// This boot's id: a record's pids and starts name processes of the boot that wrote it only.
std::string bootID() {
    char text[64] = {};
    const UniqueFd file(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    const ssize_t count = file.valid() ? ::read(file.get(), text, sizeof text - 1) : -1;
    if (count <= 0) return "";
    std::string id(text, static_cast<std::size_t>(count));
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
}

// The record's first line names the boot; every other line is "<pid> <start ticks>".
struct StopRecord {
    std::mutex lock;
    UniqueFd file;            // lock
    off_t headerBytes = 0;    // lock
    int sweeping = 0;         // lock
};

StopRecord& stopRecord() {
    // Never destroyed: a job's end may sweep on a detached thread while the process's statics go.
    static StopRecord* const shared = new StopRecord();
    return *shared;
}

// One sweep running, for the life of the object: the record is emptied when the last one ends.
class Sweeping {
public:
    Sweeping() {
        StopRecord& record = stopRecord();
        const std::lock_guard<std::mutex> guard(record.lock);
        ++record.sweeping;
    }
    ~Sweeping() {
        StopRecord& record = stopRecord();
        const std::lock_guard<std::mutex> guard(record.lock);
        if (--record.sweeping == 0 && record.file.valid()) {
            while (::ftruncate(record.file.get(), record.headerBytes) != 0 && errno == EINTR) {
            }
        }
    }
    Sweeping(const Sweeping&) = delete;
    Sweeping& operator=(const Sweeping&) = delete;
};

// Notes the process before it is stopped; false when the record cannot note it (it is then not
// stopped: a process stopped where nothing says so could stay stopped for good).
bool noteBeforeStop(pid_t pid) {
    StopRecord& record = stopRecord();
    {
        const std::lock_guard<std::mutex> guard(record.lock);
        if (!record.file.valid()) return true;
    }
    const std::optional<ProcessStat> stat = readProcessStat(pid);
    if (!stat) return false;
    const std::string line = std::to_string(pid) + " " + std::to_string(stat->startTicks) + "\n";
    const std::lock_guard<std::mutex> guard(record.lock);
    for (;;) {
        const ssize_t count = ::write(record.file.get(), line.data(), line.size());
        if (count < 0 && errno == EINTR) continue;
        return count == static_cast<ssize_t>(line.size());
    }
}

bool stopThroughPidfd(pid_t pid, int pidfd) { return noteBeforeStop(pid) && sendThroughPidfd(pidfd, SIGSTOP); }

// The record, made when it is not there, or opened only as a regular file of this user's (as every
// file of ours is opened: no pipe in its place is waited on, no device's driver opened).
UniqueFd openRecord(const std::string& path) {
    UniqueFd made(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (made.valid() || errno != EEXIST) return made;
    std::optional<files::OpenedRegularFile> file = files::openRegularFileForUpdating(path);
    if (!file || file->status.st_uid != ::geteuid()) return UniqueFd();
    return std::move(file->fd);
}

}  // namespace

std::size_t keepStopRecord(const std::string& path) {
    std::size_t letGo = 0;
    try {
        const std::string boot = bootID();
        if (boot.empty()) return 0;
        UniqueFd file = openRecord(path);
        if (!file.valid()) return 0;
        std::string text;
        char buffer[4096];
        while (text.size() < kStopRecordReadBytes) {
            const ssize_t count = ::pread(file.get(), buffer, sizeof buffer, static_cast<off_t>(text.size()));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            text.append(buffer, static_cast<std::size_t>(count));
        }
        std::istringstream lines(text);
        std::string first;
        if (std::getline(lines, first) && first == "boot " + boot) {
            long pid = 0;
            std::uint64_t ticks = 0;
            while (lines >> pid >> ticks) {
                if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) continue;
                const UniqueFd pidfd = openPidfd(static_cast<pid_t>(pid));
                if (!pidfd.valid()) continue;
                const std::optional<ProcessStat> stat = readProcessStat(static_cast<pid_t>(pid));
                struct stat owner {};
                const std::string directory = "/proc/" + std::to_string(pid);
                // Read after the pidfd was opened and checked alive after: what was read is its own.
                if (stat && stat->startTicks == ticks && stat->state == 'T' &&
                    ::stat(directory.c_str(), &owner) == 0 && owner.st_uid == ::geteuid() &&
                    !pidfdHasExited(pidfd.get()) && sendThroughPidfd(pidfd.get(), SIGCONT)) {
                    ++letGo;
                }
            }
        }
        const std::string header = "boot " + boot + "\n";
        if (::ftruncate(file.get(), 0) != 0 ||
            ::write(file.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
            return letGo;
        }
        StopRecord& record = stopRecord();
        const std::lock_guard<std::mutex> guard(record.lock);
        record.headerBytes = static_cast<off_t>(header.size());
        record.file = std::move(file);
    } catch (...) {
        // Out of memory for the text: this run's sweeps note nothing.
    }
    return letGo;
}

std::size_t stopFoundThenKill(const std::function<std::vector<pid_t>()>& list, const std::function<bool(pid_t)>& mayStopFirst,
                              const std::function<bool(pid_t)>& belongs, NewestProcesses newest) {
    // Every process examined, by pid, with the pidfd that pins it: a pid seen again names the same
    // process while its pidfd shows it alive (then it is not examined again), another one after.
    const Sweeping sweeping;
    std::map<pid_t, UniqueFd> stopped;
    std::map<pid_t, UniqueFd> passedOver;
    const auto known = [](std::map<pid_t, UniqueFd>& examined, pid_t pid) {
        const auto found = examined.find(pid);
        if (found == examined.end()) return false;
        if (!pidfdHasExited(found->second.get())) return true;
        examined.erase(found);
        return false;
    };
    // Processes seen only once they had ended (zombies), pinned: a pid seen again names the same
    // zombie while it is not reaped, and a new process after (the kernel gives pids out again).
    std::map<pid_t, UniqueFd> seenEnded;
    const auto endedBefore = [&](pid_t pid) {
        const auto found = seenEnded.find(pid);
        if (found == seenEnded.end()) return false;
        if (notReaped(found->second.get())) return true;
        seenEnded.erase(found);
        return false;
    };
    // Looks at the process `pid` names, stopped first where asked and allowed; true when it is one
    // not seen before that the sweep may stop, alive or just ended (a loop's generations end before
    // a slow look: that they come and go keeps the passes going).
    const auto look = [&](pid_t pid, bool stopFirst) {
        if (pid <= 0 || pid == ::getpid() || known(stopped, pid) || known(passedOver, pid) || endedBefore(pid)) {
            return false;
        }
        UniqueFd pidfd = openPidfd(pid);
        if (!pidfd.valid()) return false;
        // Ended already: nothing to look at, but a sign of what may still be coming.
        if (pidfdHasExited(pidfd.get())) {
            const bool stoppable = mayStopFirst(pid);
            seenEnded.insert_or_assign(pid, std::move(pidfd));
            return stoppable;
        }
        const bool stoppable = mayStopFirst(pid);
        const bool stoppedFirst = stopFirst && stoppable && stopThroughPidfd(pid, pidfd.get());
        // Alive after the examination as before it: what was read was this process's own.
        const bool member = belongs(pid) && !pidfdHasExited(pidfd.get());
        const bool unseen = stoppable;
        if (!member) {
            if (stoppedFirst) sendThroughPidfd(pidfd.get(), SIGCONT);
            passedOver.insert_or_assign(pid, std::move(pidfd));
        } else if (stoppedFirst || stopThroughPidfd(pid, pidfd.get())) {
            stopped.insert_or_assign(pid, std::move(pidfd));
        } else {
            // One it may not signal (root's, in a cgroup of the user's) is seen all the same: it is
            // not looked at again, and does not keep the passes going.
            passedOver.insert_or_assign(pid, std::move(pidfd));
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
