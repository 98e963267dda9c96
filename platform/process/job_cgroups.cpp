#include "platform/process/job_cgroups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/process/job_orphans.hpp"
#include "platform/process/process_log.hpp"
#include "platform/process/stopped_sweep.hpp"

namespace corvane::process {
namespace {

using Clock = std::chrono::steady_clock;

// Names tried for a new job cgroup when one of the same name is there already (never expected: the
// names hold this process's start; the bound only keeps a broken file system from looping).
constexpr int kJobCgroupNameAttempts = 4;
// Rounds of the start's clearance of a cgroup given to the service: its own cgroup's strangers, then
// every cgroup beneath it. A process of one may write itself into the other between the two (the
// user owns both), so the clearance goes again while a round ended anything; each round ends what
// it finds whole, so a few settle it, and the bound keeps a broken file system from looping.
constexpr int kClearanceRounds = 4;
// Levels of cgroups beneath the service's that a removal descends (one descriptor at a time, its
// way back up by "..", so no descriptor limit stops it): far more than any job makes, and a
// chain deeper than this, which only a job's own loop can make, is said and left.
constexpr std::size_t kRemovalDepthLimit = 1 << 16;
// Steps of one removal (each one a level down or a cgroup removed): twice the cgroups there are,
// so a job that makes cgroups beneath as fast as the removal removes them cannot hold it for good.
constexpr std::size_t kRemovalStepLimit = 1 << 20;
// The extended attributes a service manager marks a cgroup it delegates with: systemd (251 on)
// sets "trusted.delegate" where it may (a system manager; only root can read it) and
// "user.delegate" (253 on, and what a user manager and the run command can set), each to "1".
constexpr const char* kDelegationMarks[] = {"trusted.delegate", "user.delegate"};
// Pause between two readings of a cgroup being emptied, when the kernel's notice is not awaited.
constexpr int kEmptyingPollMilliseconds = 10;
// cgroup.events, cgroup.procs and our own /proc files are read up to this much: far more than any
// of them holds for a job (a pid is at most 8 bytes with its line end).
constexpr std::size_t kSmallFileBytes = 1 << 20;

// The service's own cgroup, beneath which jobs get theirs, and its path as /proc/<pid>/cgroup
// names it; set once at the service's start, the path first (so a thread that reads the directory
// reads the path).
std::atomic<int> jobCgroupParent{-1};
std::string* ownCgroupPath = nullptr;
// The names of the job cgroups of jobs that run now: a name goes in before its cgroup is made and
// out once it was ended, so a cgroup beneath the service's whose name is not here is no live job's.
std::mutex liveJobCgroupsLock;
std::set<std::string>* liveJobCgroups = nullptr;  // liveJobCgroupsLock
std::atomic<std::uint64_t> jobCgroupsMade{0};
std::string* ownCreatorTag = nullptr;
// Set once the service's cgroup turned out unable to give a job a cgroup of its own: from then on
// jobs run in the service's cgroup itself, ended by their keepers and the marker sweep, and nothing
// in that cgroup is taken for a leftover.
std::atomic<bool> jobCgroupsGivenUp{false};


std::string readAt(int directory, const char* name) {
    std::string text;
    UniqueFd file(::openat(directory, name, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return text;
    char buffer[4096];
    while (text.size() < kSmallFileBytes) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

// A process's part of the names of the job cgroups it makes: its pid and start (the kernel's own
// count of clock ticks since boot, the 22nd field of /proc/PID/stat), so that no two runs name a
// job cgroup alike. Only names: what a name says is never taken as a reason to leave a cgroup be.
// Empty when the process is gone.
std::string creatorTag(pid_t pid) {
    const std::string stat = readAt(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/stat").c_str());
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return "";
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    // The state is the 3rd field.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22 && !field.empty() && field.find_first_not_of("0123456789") == std::string::npos) {
            return std::to_string(pid) + "." + field;
        }
    }
    return "";
}

bool writeAt(int directory, const char* name, std::string_view value) {
    UniqueFd file(::openat(directory, name, O_WRONLY | O_CLOEXEC));
    if (!file.valid()) return false;
    for (;;) {
        const ssize_t count = ::write(file.get(), value.data(), value.size());
        if (count < 0 && errno == EINTR) continue;
        return count == static_cast<ssize_t>(value.size());
    }
}

// The value of a "key value" line of a cgroup's flat-keyed file, or -1.
long flatKey(const std::string& text, std::string_view key) {
    std::istringstream lines(text);
    std::string name;
    long value = -1;
    while (lines >> name >> value) {
        if (name == key) return value;
    }
    return -1;
}

// Mount fields escape a space, a tab, a line end and a backslash as \ and three octal digits.
std::string unescapedMountField(const std::string& field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                text.push_back(static_cast<char>(std::strtol(digits.c_str(), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        text.push_back(field[i]);
    }
    return text;
}

// A process's cgroup v2 as its /proc/<pid>/cgroup names it (the "0::" line), or empty.
std::string cgroupPathOf(const std::string& process) {
    std::string path;
    std::istringstream cgroups(readAt(AT_FDCWD, ("/proc/" + process + "/cgroup").c_str()));
    for (std::string line; std::getline(cgroups, line);) {
        if (line.starts_with("0::")) path = line.substr(3);
    }
    return path;
}

// The directory of this process's cgroup v2 (`path`, its "0::" line of /proc/self/cgroup) under the
// cgroup2 mount that shows it (/proc/self/mountinfo). Empty when there is none.
std::string cgroupDirectory(const std::string& path) {
    if (path.empty() || path.front() != '/') return "";
    std::istringstream mounts(readAt(AT_FDCWD, "/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        const std::size_t separator = line.find(" - ");
        if (separator == std::string::npos || !line.substr(separator + 3).starts_with("cgroup2 ")) continue;
        std::istringstream fields(line.substr(0, separator));
        std::string id, parent, device, root, mountPoint;
        if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
        root = unescapedMountField(root);
        mountPoint = unescapedMountField(mountPoint);
        // The mount shows the part of the hierarchy below its root only.
        if (root == "/") return mountPoint + (path == "/" ? "" : path);
        if (path == root) return mountPoint;
        if (path.starts_with(root + "/")) return mountPoint + path.substr(root.size());
    }
    return "";
}

// The ids a cgroup's list file holds (cgroup.procs, cgroup.threads), or none when it cannot be
// read: a threaded cgroup refuses to list its processes (EOPNOTSUPP), its threads it lists.
std::optional<std::vector<pid_t>> readIds(int directory, const char* name) {
    UniqueFd file(::openat(directory, name, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (text.size() < kSmallFileBytes) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    std::vector<pid_t> ids;
    std::istringstream lines(text);
    for (long id = 0; lines >> id;) {
        if (id > 0) ids.push_back(static_cast<pid_t>(id));
    }
    return ids;
}

// The process a thread belongs to (the "Tgid:" line of /proc/TID/status), or 0 once it is gone.
pid_t processOfThread(pid_t thread) {
    std::istringstream status(readAt(AT_FDCWD, ("/proc/" + std::to_string(thread) + "/status").c_str()));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Tgid:")) return static_cast<pid_t>(std::strtol(line.c_str() + 5, nullptr, 10));
    }
    return 0;
}

// The processes with a thread in the cgroup itself: its cgroup.procs, or in a threaded cgroup the
// processes of the threads its cgroup.threads lists (a process's threads may stand in several
// cgroups of one threaded subtree, its leader in none of them).
void processesIn(int directory, std::vector<pid_t>& found) {
    if (const std::optional<std::vector<pid_t>> procs = readIds(directory, "cgroup.procs")) {
        found.insert(found.end(), procs->begin(), procs->end());
        return;
    }
    const std::optional<std::vector<pid_t>> threads = readIds(directory, "cgroup.threads");
    if (!threads) return;
    std::set<pid_t> processes;
    for (const pid_t thread : *threads) {
        if (const pid_t process = processOfThread(thread); process > 0) processes.insert(process);
    }
    found.insert(found.end(), processes.begin(), processes.end());
}

// The processes a cgroup lists now, its own and its descendants'.
void listProcesses(int directory, std::vector<pid_t>& found) {
    processesIn(directory, found);
    UniqueFd listing(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* children = listing.valid() ? ::fdopendir(listing.release()) : nullptr;
    if (children == nullptr) return;
    while (const dirent* entry = ::readdir(children)) {
        if (entry->d_type != DT_DIR || entry->d_name[0] == '.') continue;
        UniqueFd child(::openat(directory, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (child.valid()) listProcesses(child.get(), found);
    }
    ::closedir(children);
}

bool populated(int events) {
    char buffer[256];
    const ssize_t count = ::pread(events, buffer, sizeof buffer - 1, 0);
    if (count <= 0) return true;
    return flatKey(std::string(buffer, static_cast<std::size_t>(count)), "populated") != 0;
}

// Waits until no live process is left in the cgroup or beneath it, or `deadline` passed; the
// kernel's notice on cgroup.events wakes the wait, the pause bounds it where a notice is missed.
// With `killing`, every process listed (but this one) is sent SIGKILL before each wait (a frozen
// cgroup's processes die of it and cannot fork meanwhile).
bool emptied(int directory, bool killing, Clock::time_point deadline) {
    UniqueFd events(::openat(directory, "cgroup.events", O_RDONLY | O_CLOEXEC));
    if (!events.valid()) return false;
    while (populated(events.get())) {
        if (Clock::now() >= deadline) return false;
        if (killing) {
            std::vector<pid_t> listed;
            listProcesses(directory, listed);
            for (const pid_t pid : listed) {
                if (pid != ::getpid()) ::kill(pid, SIGKILL);
            }
        }
        pollfd notice{events.get(), POLLPRI, 0};
        ::poll(&notice, 1, kEmptyingPollMilliseconds);
    }
    return true;
}

// A cgroup.type as one word of a log line ("domain threaded" as domain_threaded).
std::string typeWord(const std::string& type) {
    std::string word = type.substr(0, type.find('\n'));
    for (char& c : word) {
        if (c == ' ') c = '_';
    }
    return word.empty() ? "unreadable" : word;
}

// A line of the service's log about its cgroup; one that cannot be made is dropped.
void say(const std::string& line) { sayProcessLine(kJobCgroupLogCategory, line); }

// A cgroup's name as one word of a log line: a job's process chose it, so every byte but a letter,
// a digit, '.', '_' and '-' is written as %XX, and a long one is cut.
std::string nameWord(std::string_view name) {
    constexpr std::size_t kNameWordBytes = 96;
    std::string word;
    for (const char c : name.substr(0, kNameWordBytes)) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '.' || c == '_' || c == '-') {
            word.push_back(c);
        } else {
            constexpr char kHex[] = "0123456789ABCDEF";
            word += {'%', kHex[byte >> 4], kHex[byte & 15]};
        }
    }
    if (name.size() > kNameWordBytes) word += "...";
    return word.empty() ? "-" : word;
}

// The cgroups this process's threads stand in, as /proc names them: a process of its user may write
// it (or one of its threads) into any cgroup beneath the service's, the user owning them all.
std::set<std::string> cgroupsOfThisProcess() {
    std::set<std::string> paths;
    UniqueFd listing(::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* tasks = listing.valid() ? ::fdopendir(listing.release()) : nullptr;
    if (tasks == nullptr) return {cgroupPathOf("self")};
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = cgroupPathOf("self/task/" + std::string(entry->d_name));
        if (!path.empty()) paths.insert(path);
    }
    ::closedir(tasks);
    return paths;
}

// Whether a thread of this process stands in the cgroup at `path` or beneath it.
bool holdsThisProcess(const std::string& path) {
    for (const std::string& where : cgroupsOfThisProcess()) {
        if (where == path || where.starts_with(path + "/")) return true;
    }
    return false;
}

// Whether all of this process stands in the service's own cgroup (open at `directory`), after
// moving itself back there when a process of its user moved it (or a thread of it) elsewhere,
// which is said: every cgroup.kill the service writes beneath its own cgroup would end it too.
bool backInOwnCgroup(int directory) {
    const std::set<std::string> found = cgroupsOfThisProcess();
    if (found == std::set<std::string>{*ownCgroupPath}) return true;
    // Writing the process moves all its threads, whichever cgroups of the subtree they stand in.
    writeAt(directory, "cgroup.procs", std::to_string(::getpid()));
    const bool back = cgroupsOfThisProcess() == std::set<std::string>{*ownCgroupPath};
    std::string where;
    for (const std::string& path : found) where += (where.empty() ? "" : ",") + nameWord(path);
    say(std::string(back ? "service_moved_back_to_its_cgroup" : "service_not_moved_back_to_its_cgroup") + " found_in=" + where);
    return back;
}

// Says once, whichever finds it first, why jobs run in the service's own cgroup though it is the
// service's to divide.
void sayJobsRunWithoutCgroups(const std::string& reason) {
    // Said once per process, whichever of the start or a job finds it.
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    const std::string cgroup = ownCgroupPath != nullptr && !ownCgroupPath->empty() ? *ownCgroupPath : "none";
    say("jobs_run_without_cgroups reason=" + reason + " cgroup=" + cgroup);
}

bool isLiveJobCgroup(const std::string& name);

// Whether the cgroup at `path` (as /proc names it) is the service's own or one beneath it that is
// no live job's (of those, only threaded ones hold what the service's cgroup.procs lists): a
// process listed there that moved into its job's cgroup meanwhile (a keeper) is no stranger.
bool inServiceCgroupButNoJobs(const std::string& path) {
    if (path == *ownCgroupPath) return true;
    const std::string prefix = *ownCgroupPath + "/";
    if (!path.starts_with(prefix)) return false;
    const std::string beneath = path.substr(prefix.size());
    return !isLiveJobCgroup(beneath.substr(0, beneath.find('/')));
}

// Ends every process in the service's own cgroup but the service and the keepers it started (a
// keeper is there from its spawn until it moves into its job's cgroup): nothing else belongs there,
// so anything else is a job's process that wrote itself in, or was left by a run killed meanwhile.
// Its domain is the service's cgroup with every threaded cgroup beneath it (a process's threads
// may stand in any of them; once one is threaded, the cgroup.procs of the service's lists them
// all, its threaded ones list none), so a process counts whichever of them /proc/PID/cgroup names.
// Each is stopped first and the cgroup listed again until nothing new is in it, then all are killed
// (stopped_sweep.hpp): one forking away from itself goes with all it made. Only while jobs get
// cgroups of their own: after a fallback the jobs themselves run there. Gives how many were killed.
std::size_t endStrangersInServiceCgroup(int directory) {
    if (jobCgroupsGivenUp.load()) return 0;
    const auto listed = [directory] {
        std::vector<pid_t> pids;
        processesIn(directory, pids);
        // The threads each threaded cgroup directly beneath lists, by process.
        UniqueFd listing(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* entries = listing.valid() ? ::fdopendir(listing.release()) : nullptr;
        if (entries == nullptr) return pids;
        while (const dirent* entry = ::readdir(entries)) {
            if (entry->d_type != DT_DIR || entry->d_name[0] == '.') continue;
            UniqueFd child(::openat(directory, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (child.valid() && readAt(child.get(), "cgroup.type") == "threaded\n") listProcesses(child.get(), pids);
        }
        ::closedir(entries);
        std::sort(pids.begin(), pids.end());
        pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
        return pids;
    };
    // A keeper is never stopped, not even for the moment of a look.
    const auto noKeeper = [](pid_t pid) { return !job_orphans::mayBeKeeper(pid); };
    return stopFoundThenKill(listed, noKeeper, [&](pid_t pid) {
        return noKeeper(pid) && inServiceCgroupButNoJobs(cgroupPathOf(std::to_string(pid)));
    });
}

// The cgroups beneath the service's own, by name.
std::vector<std::string> cgroupsBeneath(int directory) {
    std::vector<std::string> names;
    UniqueFd listing(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* entries = listing.valid() ? ::fdopendir(listing.release()) : nullptr;
    if (entries == nullptr) return names;
    while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_type == DT_DIR && entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(entries);
    return names;
}

bool isLiveJobCgroup(const std::string& name) {
    const std::lock_guard<std::mutex> guard(liveJobCgroupsLock);
    return liveJobCgroups != nullptr && liveJobCgroups->contains(name);
}

// Whether the service's cgroup was given to it for itself: marked as a service manager marks the
// cgroups it delegates, or the service was started with kServiceCgroupGivenVariable=1 (a unit that
// delegates it, where the manager marks nothing the service can read). Never its owner alone: every
// cgroup of a user's session (a terminal's, an editor's) is that user's.
bool givenToThisService(int directory) {
    for (const char* mark : kDelegationMarks) {
        char value[8] = {};
        if (::fgetxattr(directory, mark, value, sizeof value) == 1 && value[0] == '1') return true;
    }
    const char* setting = std::getenv(std::string(kServiceCgroupGivenVariable).c_str());
    return setting != nullptr && std::string_view(setting) == "1";
}

// The name of one cgroup beneath the one open at `directory`, or none.
std::optional<std::string> oneCgroupBeneath(int directory) {
    UniqueFd listing(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* entries = listing.valid() ? ::fdopendir(listing.release()) : nullptr;
    if (entries == nullptr) return std::nullopt;
    std::optional<std::string> found;
    while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_type == DT_DIR && entry->d_name[0] != '.') {
            found = entry->d_name;
            break;
        }
    }
    ::closedir(entries);
    return found;
}

// Removes the cgroup `name` beneath `parent` with its descendants, deepest first (a job's process
// may have made some): one directory open at a time, the way back up through "..", so a chain
// deeper than the descriptor limit goes as well. Not bound by a clearance's deadline (removing an
// empty cgroup waits for nothing), only by kRemovalStepLimit.
bool removeTree(int parent, const std::string& name) {
    UniqueFd current(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) return errno == ENOENT;
    // The names from the cgroup down to the one open now.
    std::vector<std::string> descent;
    for (std::size_t step = 0; step < kRemovalStepLimit; ++step) {
        if (const std::optional<std::string> child = oneCgroupBeneath(current.get())) {
            if (descent.size() >= kRemovalDepthLimit) return false;
            UniqueFd next(::openat(current.get(), child->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!next.valid()) {
                if (errno == ENOENT) continue;
                return false;
            }
            descent.push_back(*child);
            current = std::move(next);
            continue;
        }
        if (descent.empty()) return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
        UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!up.valid() || (::unlinkat(up.get(), descent.back().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)) return false;
        descent.pop_back();
        current = std::move(up);
    }
    return false;
}

// Ends every process in the cgroup `name` beneath `parent` and beneath it, and removes it, by
// `deadline`. A threaded cgroup takes no cgroup.kill (EOPNOTSUPP): it is frozen, and the processes
// of the threads it lists killed until it is empty. `path` is where /proc names it, when known: a
// cgroup that holds this process (a process of its user moved it there) is left alone, and said.
bool endCgroupBy(int parent, const std::string& name, CgroupEnding ending, Clock::time_point deadline,
                 const std::optional<std::string>& path) {
    UniqueFd directory(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return errno == ENOENT;
    if (path && holdsThisProcess(*path)) {
        say("cgroup_left_alone_it_holds_the_service name=" + nameWord(name));
        return false;
    }
    const bool threaded = readAt(directory.get(), "cgroup.type") == "threaded\n";
    bool empty = false;
    if (ending == CgroupEnding::killFile && !threaded && writeAt(directory.get(), "cgroup.kill", "1")) {
        empty = emptied(directory.get(), false, deadline);
    } else {
        // Frozen (where the kernel can), nothing in it forks while it is killed pass after pass.
        const bool frozen = writeAt(directory.get(), "cgroup.freeze", "1");
        empty = emptied(directory.get(), true, deadline);
        if (frozen && !empty) writeAt(directory.get(), "cgroup.freeze", "0");
    }
    return empty && removeTree(parent, name);
}

// The path /proc names the cgroup `name` beneath `parent` by, when `parent` is the service's own.
std::string pathBeneathService(const std::string& name) { return *ownCgroupPath + "/" + name; }

// The cgroups beneath the service's that a clearance has said it could not end, by name: each is
// said once, with what it held, however many starts and job ends find it again.
std::mutex saidLeftLock;
std::set<std::string>* saidLeft = nullptr;  // saidLeftLock
// Names of cgroups left said in one line at most: a job can make any number of them.
constexpr std::size_t kLeftNamesSaid = 16;
// Names of cgroups left kept, so that each is said once: past it, a cgroup not ended is said no more
// (only cgroups whose processes the kernel cannot end stay, a hung file system's).
constexpr std::size_t kLeftNamesKept = 4096;

// Says the cgroups beneath the service's, open at `directory`, that are no live job's and were not
// ended, each with the processes it holds, once each.
void sayWhatWasLeft(int directory, const std::vector<std::string>& left) {
    std::string names;
    std::size_t fresh = 0;
    {
        const std::lock_guard<std::mutex> guard(saidLeftLock);
        if (saidLeft == nullptr) saidLeft = new std::set<std::string>();
        for (const std::string& name : left) {
            if (saidLeft->size() >= kLeftNamesKept || !saidLeft->insert(name).second) continue;
            if (++fresh > kLeftNamesSaid) continue;
            std::vector<pid_t> held;
            UniqueFd group(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (group.valid()) listProcesses(group.get(), held);
            names += " " + nameWord(name) + ":processes=" + std::to_string(held.size());
        }
    }
    if (fresh == 0) return;
    if (fresh > kLeftNamesSaid) names += " and_" + std::to_string(fresh - kLeftNamesSaid) + "_more";
    say("cgroups_not_ended" + names);
}

// Ends whatever is in and beneath the service's cgroup (open at `directory`) but this process,
// its keepers and the live jobs' cgroups, whatever type a job gave a cgroup; its waits for the
// kernel to empty what it ended end at `deadline`, one bound for them all; says what it could not
// end. A process of one
// cgroup may write itself into another meanwhile (the user owns them all), so it goes again while
// a round found anything. Gives how many cgroups it ended.
std::size_t clearServiceCgroup(int directory, Clock::time_point deadline) {
    backInOwnCgroup(directory);
    std::size_t ended = 0;
    std::vector<std::string> left;
    for (int round = 0; round < kClearanceRounds; ++round) {
        const std::size_t strangers = endStrangersInServiceCgroup(directory);
        bool found = false;
        left.clear();
        for (const std::string& name : cgroupsBeneath(directory)) {
            if (isLiveJobCgroup(name)) continue;
            found = true;
            if (endCgroupBy(directory, name, CgroupEnding::killFile, deadline, pathBeneathService(name))) {
                ++ended;
            } else {
                left.push_back(name);
            }
        }
        // Past the deadline a round still kills what it finds; it only waits no longer.
        if (strangers == 0 && !found) break;
    }
    if (!left.empty()) sayWhatWasLeft(directory, left);
    return ended;
}

}  // namespace

bool endCgroup(int parent, const std::string& name, CgroupEnding ending) {
    const bool services = ownCgroupPath != nullptr && parent == jobCgroupParent.load();
    return endCgroupBy(parent, name, ending, Clock::now() + kCgroupClearanceLimit,
                       services ? std::optional<std::string>(pathBeneathService(name)) : std::nullopt);
}

std::size_t placeJobsInCgroups() {
    if (jobCgroupParent.load() >= 0 || ownCgroupPath != nullptr) return 0;
    const std::string cgroupPath = cgroupPathOf("self");
    ownCgroupPath = new std::string(cgroupPath);
    // A hierarchy's root is never a cgroup handed to a service: it holds every process of the
    // machine not placed elsewhere (on a hybrid host, all of them), and root may write it.
    if (cgroupPath.empty() || cgroupPath == "/") {
        sayJobsRunWithoutCgroups(cgroupPath.empty() ? "no_cgroup2" : "cgroup_is_hierarchy_root");
        return 0;
    }
    const std::string path = cgroupDirectory(cgroupPath);
    UniqueFd directory(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
        sayJobsRunWithoutCgroups("no_cgroup2_mount");
        return 0;
    }
    // Anywhere else the cgroup holds what others started beside the service (a shell, its
    // programs): the service ends nothing it did not start, and its jobs end by their keepers, the
    // subreaper and the marker.
    if (!givenToThisService(directory.get())) {
        sayJobsRunWithoutCgroups("cgroup_not_given");
        return 0;
    }
    // Given, and the user's to divide: the service may make cgroups beneath its own and move
    // processes between them.
    struct stat owner {};
    if (::fstat(directory.get(), &owner) != 0 || owner.st_uid != ::geteuid() ||
        ::faccessat(directory.get(), ".", W_OK | X_OK, AT_EACCESS) != 0 ||
        ::faccessat(directory.get(), "cgroup.procs", W_OK, AT_EACCESS) != 0) {
        sayJobsRunWithoutCgroups("cgroup_not_the_users");
        return 0;
    }
    const std::string tag = creatorTag(::getpid());
    if (tag.empty()) return 0;
    // Everything in and beneath the cgroup given to the service is the service's: no other run's
    // can still be running (its service would have been in this cgroup), so whatever is there is
    // what jobs of a run killed meanwhile left, whatever it made of its name, environment or image.
    // The directory is the service's from here on: a cgroup beneath it is named by its path.
    const std::size_t ended = clearServiceCgroup(directory.get(), Clock::now() + kCgroupClearanceLimit);
    // Cleared, the cgroup can give each job one of its own unless it hands controllers on (one that
    // does may hold no process beside its children's) or is no plain domain.
    const std::string type = readAt(directory.get(), "cgroup.type");
    const std::string controllers = readAt(directory.get(), "cgroup.subtree_control");
    if (!(type.empty() || type == "domain\n")) {
        sayJobsRunWithoutCgroups("cgroup_type_not_domain type=" + typeWord(type));
        return ended;
    }
    if (controllers.find_first_not_of(" \n") != std::string::npos) {
        sayJobsRunWithoutCgroups("cgroup_hands_on_controllers");
        return ended;
    }
    {
        const std::lock_guard<std::mutex> guard(liveJobCgroupsLock);
        liveJobCgroups = new std::set<std::string>();
    }
    ownCreatorTag = new std::string(tag);
    jobCgroupParent.store(directory.release());
    return ended;
}

bool jobsRunInCgroups() { return jobCgroupParent.load() >= 0 && !jobCgroupsGivenUp.load(); }

namespace job_cgroups {

std::optional<JobCgroup> JobCgroup::make() {
    const int parent = jobCgroupParent.load();
    if (parent < 0 || jobCgroupsGivenUp.load()) return std::nullopt;
    const auto giveUp = [](const std::string& reason) {
        jobCgroupsGivenUp.store(true);
        sayJobsRunWithoutCgroups(reason);
        return std::nullopt;
    };
    bool cleared = false;
    for (int attempt = 0; attempt < kJobCgroupNameAttempts; ++attempt) {
        const std::string name =
            std::string(kJobCgroupPrefix) + *ownCreatorTag + "-" + std::to_string(jobCgroupsMade.fetch_add(1));
        // Live before it exists: a job's end that lists it meanwhile leaves it be.
        {
            const std::lock_guard<std::mutex> guard(liveJobCgroupsLock);
            liveJobCgroups->insert(name);
        }
        const auto notLive = [&name] {
            const std::lock_guard<std::mutex> guard(liveJobCgroupsLock);
            liveJobCgroups->erase(name);
        };
        if (::mkdirat(parent, name.c_str(), 0755) != 0) {
            const int error = errno;
            notLive();
            if (error == EEXIST) continue;
            return giveUp("job_cgroup_not_made errno=" + std::to_string(error));
        }
        UniqueFd directory(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A job that made a threaded cgroup beside its own turned the service's into a threaded
        // domain, whose new children take no process ("domain invalid"): the keeper could not move.
        const std::string type = directory.valid() ? readAt(directory.get(), "cgroup.type") : "";
        if (type != "domain\n") {
            ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
            notLive();
            // Once: what made it so is no live job's (a threaded cgroup may be made only while no
            // cgroup beside it holds a process), so it is ended, and a new one made.
            if (!cleared) {
                cleared = true;
                clearServiceCgroup(parent, Clock::now() + kCgroupClearanceLimit);
                continue;
            }
            return giveUp("job_cgroup_not_domain type=" + typeWord(type));
        }
        return JobCgroup(name, std::move(directory));
    }
    return std::nullopt;
}

JobCgroup::~JobCgroup() { end(); }

void JobCgroup::end() {
    if (!directory_.valid()) return;
    directory_.reset();
    const int parent = jobCgroupParent.load();
    // One bound for all of it: the job's cgroup, then whatever a job's process made of the service's
    // cgroup (a process written into it, a cgroup of any name and type beneath it and what that
    // holds, at any depth) that is no live job's.
    const Clock::time_point deadline = Clock::now() + kCgroupClearanceLimit;
    std::vector<std::string> left;
    backInOwnCgroup(parent);
    if (!endCgroupBy(parent, name_, CgroupEnding::killFile, deadline, pathBeneathService(name_))) left.push_back(name_);
    {
        const std::lock_guard<std::mutex> guard(liveJobCgroupsLock);
        liveJobCgroups->erase(name_);
    }
    if (!left.empty()) sayWhatWasLeft(parent, left);
    if (jobCgroupsGivenUp.load()) return;
    clearServiceCgroup(parent, deadline);
}

}  // namespace job_cgroups
}  // namespace corvane::process
