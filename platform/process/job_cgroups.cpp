#include "platform/process/job_cgroups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "platform/log/system_log.hpp"
#include "platform/process/job_orphans.hpp"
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

// The log line of a fallback: said once per process, whichever of the start or a job finds it.
constexpr const char* kProcessLogSubsystem = "app.corvane.requester.process";
constexpr const char* kJobCgroupLogCategory = "job-cgroups";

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

// The processes a cgroup lists now, its own and its descendants'.
void listProcesses(int directory, std::vector<pid_t>& found) {
    std::istringstream procs(readAt(directory, "cgroup.procs"));
    for (long pid = 0; procs >> pid;) {
        if (pid > 0) found.push_back(static_cast<pid_t>(pid));
    }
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

// Waits until no live process is left in the cgroup or beneath it; the kernel's notice on
// cgroup.events wakes the wait, the pause bounds it where a notice is missed. With `killing`, every
// process listed is sent SIGKILL before each wait (a frozen cgroup's processes die of it and cannot
// fork meanwhile).
bool emptied(int directory, bool killing) {
    UniqueFd events(::openat(directory, "cgroup.events", O_RDONLY | O_CLOEXEC));
    if (!events.valid()) return false;
    const auto deadline = Clock::now() + kJobCgroupEmptyingLimit;
    while (populated(events.get())) {
        if (Clock::now() >= deadline) return false;
        if (killing) {
            std::vector<pid_t> listed;
            listProcesses(directory, listed);
            for (const pid_t pid : listed) ::kill(pid, SIGKILL);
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

// Says once, whichever finds it first, why jobs run in the service's own cgroup though it is the
// service's to divide.
void sayJobsRunWithoutCgroups(const std::string& reason) {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    try {
        const std::string cgroup = ownCgroupPath != nullptr && !ownCgroupPath->empty() ? *ownCgroupPath : "none";
        log::writeErrorRecord({kProcessLogSubsystem, kJobCgroupLogCategory,
                               "jobs_run_without_cgroups reason=" + reason + " cgroup=" + cgroup});
    } catch (...) {
        // A line that cannot be made is dropped; the jobs run either way.
    }
}

// Ends every process in the service's own cgroup but the service and the keepers it started (a
// keeper is there from its spawn until it moves into its job's cgroup): nothing else belongs there,
// so anything else is a job's process that wrote itself in, or was left by a run killed meanwhile.
// Each is stopped first and the cgroup listed again until nothing new is in it, then all are killed
// (stopped_sweep.hpp): one forking away from itself goes with all it made. Only while jobs get
// cgroups of their own: after a fallback the jobs themselves run there. Gives how many were killed.
std::size_t endStrangersInServiceCgroup(int directory) {
    if (jobCgroupsGivenUp.load()) return 0;
    const auto listed = [directory] {
        std::vector<pid_t> pids;
        std::istringstream procs(readAt(directory, "cgroup.procs"));
        for (long pid = 0; procs >> pid;) {
            if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
        }
        return pids;
    };
    // A keeper is never stopped, not even for the moment of a look.
    const auto noKeeper = [](pid_t pid) { return !job_orphans::mayBeKeeper(pid); };
    return stopFoundThenKill(listed, noKeeper, [&](pid_t pid) {
        return noKeeper(pid) && cgroupPathOf(std::to_string(pid)) == *ownCgroupPath;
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

// Removes the cgroup's descendants, deepest first (a job's process may have made some), then the
// cgroup itself.
bool removeTree(int parent, const char* name) {
    UniqueFd directory(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return errno == ENOENT;
    std::vector<std::string> children;
    {
        UniqueFd listing(::openat(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* entries = listing.valid() ? ::fdopendir(listing.release()) : nullptr;
        if (entries == nullptr) return false;
        while (const dirent* entry = ::readdir(entries)) {
            if (entry->d_type == DT_DIR && entry->d_name[0] != '.') children.emplace_back(entry->d_name);
        }
        ::closedir(entries);
    }
    for (const std::string& child : children) removeTree(directory.get(), child.c_str());
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

bool endCgroup(int parent, const std::string& name, CgroupEnding ending) {
    UniqueFd directory(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return errno == ENOENT;
    bool empty = false;
    if (ending == CgroupEnding::killFile && writeAt(directory.get(), "cgroup.kill", "1")) {
        empty = emptied(directory.get(), false);
    } else {
        // Frozen (where the kernel can), nothing in it forks while it is killed pass after pass.
        const bool frozen = writeAt(directory.get(), "cgroup.freeze", "1");
        empty = emptied(directory.get(), true);
        if (frozen && !empty) writeAt(directory.get(), "cgroup.freeze", "0");
    }
    return empty && removeTree(parent, name.c_str());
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
    std::size_t ended = 0;
    for (int round = 0; round < kClearanceRounds; ++round) {
        const std::size_t strangers = endStrangersInServiceCgroup(directory.get());
        const std::vector<std::string> beneath = cgroupsBeneath(directory.get());
        for (const std::string& name : beneath) {
            if (endCgroup(directory.get(), name)) ++ended;
        }
        if (strangers == 0 && beneath.empty()) break;
    }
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
    endCgroup(parent, name_);
    {
        const std::lock_guard<std::mutex> guard(liveJobCgroupsLock);
        liveJobCgroups->erase(name_);
    }
    // Whatever a job's process made of the service's cgroup: a process written into it, a cgroup of
    // any name beneath it (and what that holds, at any depth) that is no live job's.
    endStrangersInServiceCgroup(parent);
    if (jobCgroupsGivenUp.load()) return;
    for (const std::string& beneath : cgroupsBeneath(parent)) {
        if (!isLiveJobCgroup(beneath)) endCgroup(parent, beneath);
    }
}

}  // namespace job_cgroups
}  // namespace corvane::process
