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
#include <utility>
#include <sstream>

#include "platform/files/regular_file.hpp"
#include "platform/process/pinned_process.hpp"
#include "platform/process/process_log.hpp"
#include "platform/process/process_info.hpp"
#include "platform/text/terminal_text.hpp"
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

// Whether a process stands stopped now (state T): asked before a sweep stops a process, so that one
// stopped already (its user's Ctrl-Z) is neither stopped again nor let go. Asked after the stop it
// could not tell: a SIGSTOP sent to a stopped process stays pending, and so does the one another
// sweep running at the same time sent, so two sweeps would each take the other's stop for the
// user's and leave the process stopped for good. (A stop its user makes between the look and the
// sweep's own is let go with it: a window of microseconds, against a process lost for good.)
bool stoppedNow(pid_t pid) {
    const std::optional<ProcessStat> stat = readProcessStat(pid);
    return stat && stat->state == 'T';
}

// A process a sweep has seen: pinned by its pidfd, or, beyond the sweep's budget of descriptors,
// known by its start.
struct SeenProcess {
    UniqueFd pidfd;
    std::uint64_t startTicks = 0;
};

// Whether the process at `pid` is still the one seen: the same start, and ended (a zombie not yet
// reaped) or alive as it was.
bool sameStart(pid_t pid, const SeenProcess& seen, bool ended) {
    const std::optional<ProcessStat> stat = readProcessStat(pid);
    if (!stat || stat->startTicks != seen.startTicks) return false;
    const bool endedNow = stat->state == 'Z' || stat->state == 'X';
    return endedNow == ended;
}

bool stopThroughPidfd(pid_t pid, int pidfd) { return noteBeforeStop(pid) && sendThroughPidfd(pidfd, SIGSTOP); }

// Says why the record at `path` is not kept; the sweeps of this run then note nothing.
void sayRecordRefused(const std::string& path, std::string_view found) {
    sayProcessLine(kStoppedSweepLogCategory,
                   "stop_record_refused path=" + text::terminalSafeText(path) + " found=" + std::string(found));
}

// The record, made when it is not there, or opened only as a regular file of this user's with no
// other name (as every file of ours is opened: no pipe in its place is waited on, no device's driver
// opened, no link followed; and a second hard link would make its emptying another file's): else
// none, and that is said with what is there.
UniqueFd openRecord(const std::string& path) {
    UniqueFd made(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (made.valid()) return made;
    if (errno != EEXIST) {
        sayRecordRefused(path, files::FileNotOpened{errno, 0}.word());
        return UniqueFd();
    }
    std::optional<files::OpenedRegularFile> file = files::openRegularFileForUpdating(path);
    if (!file) {
        const int error = errno;
        struct stat found {};
        // What is in its place (a link refused as ELOOP), named for the line only.
        if (::lstat(path.c_str(), &found) == 0 && !S_ISREG(found.st_mode)) {
            sayRecordRefused(path, files::FileNotOpened{0, found.st_mode & S_IFMT}.word());
        } else {
            sayRecordRefused(path, files::FileNotOpened{error, 0}.word());
        }
        return UniqueFd();
    }
    if (file->status.st_uid != ::geteuid()) {
        sayRecordRefused(path, "another_users_file");
        return UniqueFd();
    }
    if (file->status.st_nlink != 1) {
        sayRecordRefused(path, "file_with_" + std::to_string(file->status.st_nlink) + "_links");
        return UniqueFd();
    }
    return std::move(file->fd);
}

// A line of the record, "<pid> <start ticks>", or none when it is not one (every other line is
// read all the same).
std::optional<std::pair<pid_t, std::uint64_t>> stopNoted(const std::string& line) {
    const char* text = line.c_str();
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(text, &end, 10);
    if (end == text || *end != ' ' || errno != 0 || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    const char* ticksText = end + 1;
    if (*ticksText < '0' || *ticksText > '9') return std::nullopt;
    const unsigned long long ticks = std::strtoull(ticksText, &end, 10);
    if (*end != '\0' || errno != 0) return std::nullopt;
    return std::make_pair(static_cast<pid_t>(pid), static_cast<std::uint64_t>(ticks));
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
            for (std::string line; std::getline(lines, line);) {
                const std::optional<std::pair<pid_t, std::uint64_t>> noted = stopNoted(line);
                if (!noted) continue;
                const auto [pid, ticks] = *noted;
                const UniqueFd pidfd = openPidfd(pid);
                if (!pidfd.valid()) continue;
                const std::optional<ProcessStat> stat = readProcessStat(pid);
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
    const Sweeping sweeping;
    std::size_t killed = 0;
    // The processes stopped, pinned by their pidfds, for the SIGKILL: at the end, or at once when
    // kPinnedStoppedLimit wait (a stopped process cannot fork, so an early kill loses nothing).
    std::map<pid_t, UniqueFd> stopped;
    const auto killStopped = [&] {
        for (const auto& [pid, pidfd] : stopped) {
            if (killThroughPidfd(pidfd.get())) ++killed;
        }
        stopped.clear();
    };
    const auto knownStopped = [&](pid_t pid) {
        const auto found = stopped.find(pid);
        if (found == stopped.end()) return false;
        if (!pidfdHasExited(found->second.get())) return true;
        stopped.erase(found);
        return false;
    };
    // Every other process examined, by pid: a pid seen again names the same process while its
    // pidfd shows it alive (then it is not examined again), or where it is known by its start, while
    // the process at that pid has the same start and has not ended; another one after. Processes
    // seen only once they had ended (zombies) likewise, while the zombie is not reaped: the kernel
    // gives pids out again.
    std::size_t pinnedSeen = 0;
    std::map<pid_t, SeenProcess> passedOver;
    std::map<pid_t, SeenProcess> seenEnded;
    const auto remember = [&](std::map<pid_t, SeenProcess>& seen, pid_t pid, UniqueFd pidfd) {
        SeenProcess entry;
        if (pinnedSeen < kPinnedSeenLimit) {
            entry.pidfd = std::move(pidfd);
            ++pinnedSeen;
        } else {
            const std::optional<ProcessStat> stat = readProcessStat(pid);
            // Gone meanwhile: whatever comes at its pid is looked at.
            if (!stat) return;
            entry.startTicks = stat->startTicks;
        }
        // Never seen yet: a pid already in `seen` was looked up (and forgotten when stale) first.
        seen.emplace(pid, std::move(entry));
    };
    const auto forget = [&](std::map<pid_t, SeenProcess>& seen, std::map<pid_t, SeenProcess>::iterator at) {
        if (at->second.pidfd.valid()) --pinnedSeen;
        seen.erase(at);
    };
    const auto knownAlive = [&](pid_t pid) {
        const auto found = passedOver.find(pid);
        if (found == passedOver.end()) return false;
        if (found->second.pidfd.valid() ? !pidfdHasExited(found->second.pidfd.get()) : sameStart(pid, found->second, false)) {
            return true;
        }
        forget(passedOver, found);
        return false;
    };
    const auto endedBefore = [&](pid_t pid) {
        const auto found = seenEnded.find(pid);
        if (found == seenEnded.end()) return false;
        if (found->second.pidfd.valid() ? notReaped(found->second.pidfd.get()) : sameStart(pid, found->second, true)) return true;
        forget(seenEnded, found);
        return false;
    };
    // Looks at the process `pid` names, stopped first where asked and allowed; true when it is one
    // not seen before that the sweep may stop, alive or just ended (a loop's generations end before
    // a slow look: that they come and go keeps the passes going).
    const auto look = [&](pid_t pid, bool stopFirst) {
        if (pid <= 0 || pid == ::getpid() || knownStopped(pid) || knownAlive(pid) || endedBefore(pid)) {
            return false;
        }
        UniqueFd pidfd = openPidfd(pid);
        if (!pidfd.valid()) return false;
        // Ended already: nothing to look at, but a sign of what may still be coming.
        if (pidfdHasExited(pidfd.get())) {
            const bool stoppable = mayStopFirst(pid);
            remember(seenEnded, pid, std::move(pidfd));
            return stoppable;
        }
        const bool stoppable = mayStopFirst(pid);
        const bool stoppedFirst = stopFirst && stoppable && !stoppedNow(pid) && stopThroughPidfd(pid, pidfd.get());
        // Alive after the examination as before it: what was read was this process's own.
        const bool member = belongs(pid) && !pidfdHasExited(pidfd.get());
        const bool unseen = stoppable;
        if (!member) {
            // Let go only if this sweep stopped it: one stopped already (its user's Ctrl-Z) was
            // not stopped again, and stays stopped.
            if (stoppedFirst) sendThroughPidfd(pidfd.get(), SIGCONT);
            remember(passedOver, pid, std::move(pidfd));
        } else if (stoppedFirst || stopThroughPidfd(pid, pidfd.get())) {
            stopped.insert_or_assign(pid, std::move(pidfd));
            if (stopped.size() >= kPinnedStoppedLimit) killStopped();
        } else {
            // One it may not signal (root's, in a cgroup of the user's) is seen all the same: it is
            // not looked at again, and does not keep the passes going.
            remember(passedOver, pid, std::move(pidfd));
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
    killStopped();
    return killed;
}

}  // namespace corvane::process
