#include "platform/process/job_cgroups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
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
        log::writeErrorRecord({kProcessLogSubsystem, kJobCgroupLogCategory,
                               "jobs_run_without_cgroups reason=" + reason + " cgroup=" + *ownCgroupPath});
    } catch (...) {
        // A line that cannot be made is dropped; the jobs run either way.
    }
}

// Ends every process in the service's own cgroup but the service and the keepers it started (a
// keeper is there from its spawn until it moves into its job's cgroup): nothing else belongs there,
// so anything else is a job's process that wrote itself in, or was left by a run killed meanwhile.
// Each is stopped first and the cgroup listed again until nothing new is in it, then all are killed
// (stopped_sweep.hpp): one forking away from itself goes with all it made. Only while jobs get
// cgroups of their own: after a fallback the jobs themselves run there.
void endStrangersInServiceCgroup(int directory) {
    if (jobCgroupsGivenUp.load()) return;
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
    stopFoundThenKill(listed, noKeeper, [&](pid_t pid) {
        return noKeeper(pid) && cgroupPathOf(std::to_string(pid)) == *ownCgroupPath;
    });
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
    if (jobCgroupParent.load() >= 0) return 0;
    const std::string cgroupPath = cgroupPathOf("self");
    // A hierarchy's root is never a cgroup handed to a service: it holds every process of the
    // machine not placed elsewhere (on a hybrid host, all of them), and root may write it.
    if (cgroupPath == "/") return 0;
    const std::string path = cgroupDirectory(cgroupPath);
    if (path.empty()) return 0;
    UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return 0;
    // Handed to this process's user: a cgroup delegated to it is its own. One merely writable (to
    // root, every cgroup is) may hold processes of others, which the start below would end.
    struct stat owner {};
    if (::fstat(directory.get(), &owner) != 0 || owner.st_uid != ::geteuid()) return 0;
    // The service may make cgroups beneath its own and move processes between them: a plain
    // domain (a threaded one takes threads, not processes; the root has no type), which hands no
    // controller on to its children (a cgroup that does may hold no process beside theirs).
    if (::faccessat(directory.get(), ".", W_OK | X_OK, AT_EACCESS) != 0 ||
        ::faccessat(directory.get(), "cgroup.procs", W_OK, AT_EACCESS) != 0) {
        return 0;
    }
    const std::string tag = creatorTag(::getpid());
    if (tag.empty()) return 0;
    ownCgroupPath = new std::string(cgroupPath);
    const std::string type = readAt(directory.get(), "cgroup.type");
    const std::string controllers = readAt(directory.get(), "cgroup.subtree_control");
    // Delegated, yet unable to give a job a cgroup of its own (a job made a threaded cgroup beneath
    // it, say): the service's own user can divide it, so this is said, once.
    if (!(type.empty() || type == "domain\n")) {
        sayJobsRunWithoutCgroups("cgroup_type_not_domain type=" + typeWord(type));
        return 0;
    }
    if (controllers.find_first_not_of(" \n") != std::string::npos) {
        sayJobsRunWithoutCgroups("cgroup_hands_on_controllers");
        return 0;
    }
    // Whatever else runs in the service's cgroup is of a job, and so is every job cgroup beneath it:
    // the service's cgroup is its alone, so no earlier run's can still be running.
    endStrangersInServiceCgroup(directory.get());
    std::vector<std::string> leftovers;
    {
        UniqueFd listing(::openat(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* entries = listing.valid() ? ::fdopendir(listing.release()) : nullptr;
        if (entries == nullptr) return 0;
        while (const dirent* entry = ::readdir(entries)) {
            const std::string_view name(entry->d_name);
            if (entry->d_type == DT_DIR && name.starts_with(kJobCgroupPrefix)) leftovers.emplace_back(entry->d_name);
        }
        ::closedir(entries);
    }
    // An earlier run killed while its jobs ran left their cgroups: everything in them goes, whatever
    // it made of its environment or its image.
    for (const std::string& leftover : leftovers) endCgroup(directory.get(), leftover);
    ownCreatorTag = new std::string(tag);
    jobCgroupParent.store(directory.release());
    return leftovers.size();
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
        if (::mkdirat(parent, name.c_str(), 0755) != 0) {
            if (errno == EEXIST) continue;
            return giveUp("job_cgroup_not_made errno=" + std::to_string(errno));
        }
        UniqueFd directory(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A job that made a threaded cgroup beside its own turned the service's into a threaded
        // domain, whose new children take no process ("domain invalid"): the keeper could not move.
        const std::string type = directory.valid() ? readAt(directory.get(), "cgroup.type") : "";
        if (type != "domain\n") {
            ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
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
    endCgroup(jobCgroupParent.load(), name_);
    endStrangersInServiceCgroup(jobCgroupParent.load());
}

}  // namespace job_cgroups
}  // namespace corvane::process
