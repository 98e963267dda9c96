#include "tests/support/file_event_kills.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "tests/support/temp_home.hpp"

namespace corvane::testing {
namespace {

// Every change of an entry's bytes, name, mode or existence; opens and reads are left out.
constexpr std::uint32_t kWatchedEvents =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ATTRIB;

// Temporary files carry random names: the keychain's ".tmp-<hex>", the marker's ".<name>.<hex>.tmp",
// a device key's "<name>.new-<hex>"; so do a delivery job's records, "job_<hex>.json" (the core names
// each job afresh).
std::string comparableName(const std::string& name) {
    if (name.starts_with(".tmp-")) return ".tmp-*";
    if (name.starts_with("job_") && name.ends_with(".json")) return "job_*.json";
    if (const std::size_t fresh = name.find(".new-"); fresh != std::string::npos) return name.substr(0, fresh) + ".new-*";
    if (name.ends_with(".tmp")) {
        const std::size_t dot = name.rfind('.', name.size() - 5);
        if (dot != std::string::npos && dot > 0) return name.substr(0, dot) + ".*.tmp";
    }
    return name;
}

std::string maskName(std::uint32_t mask) {
    const std::pair<std::uint32_t, const char*> names[] = {
        {IN_CREATE, "IN_CREATE"},         {IN_MODIFY, "IN_MODIFY"},     {IN_CLOSE_WRITE, "IN_CLOSE_WRITE"},
        {IN_MOVED_FROM, "IN_MOVED_FROM"}, {IN_MOVED_TO, "IN_MOVED_TO"}, {IN_DELETE, "IN_DELETE"},
        {IN_ATTRIB, "IN_ATTRIB"}};
    std::string text;
    for (const auto& [bit, name] : names) {
        if ((mask & bit) != 0) text += (text.empty() ? "" : "|") + std::string(name);
    }
    return text;
}

// The slice the watcher asks of the scheduler: its shortest (0.1 ms). A task woken with a shorter
// slice than the running one's is run ahead of it, so the watcher, woken by the event it waits for,
// takes the shared processor from the program that made it.
constexpr std::uint64_t kWatcherSliceNanoseconds = 100'000;

// The system call's argument (linux/sched/types.h, which cannot be included beside <sched.h>).
struct SchedulingAttributes {
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime;
    std::uint64_t sched_deadline;
    std::uint64_t sched_period;
};

bool setOwnSlice(std::uint64_t nanoseconds) {
    SchedulingAttributes attributes{};
    attributes.size = sizeof attributes;
    attributes.sched_policy = SCHED_OTHER;
    attributes.sched_runtime = nanoseconds;
    return syscall(SYS_sched_setattr, 0, &attributes, 0) == 0;
}

std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string describe(const FileEvent& event, const std::map<std::string, std::string>& labels) {
    auto label = labels.find(event.name);
    return (label == labels.end() ? event.name : label->second) + " " + maskName(event.mask);
}

std::size_t sharedPrefix(const std::vector<FileEvent>& a, const std::vector<FileEvent>& b) {
    std::size_t shared = 0;
    while (shared < a.size() && shared < b.size() && a[shared] == b[shared]) ++shared;
    return shared;
}

std::size_t landing(const std::vector<FileEvent>& killed, const std::vector<FileEvent>& whole, std::size_t aim) {
    std::size_t landed = sharedPrefix(killed, whole);
    while (landed > aim && whole[landed - 1].mask == IN_CLOSE_WRITE) --landed;
    return landed;
}

FileEventWatch::FileEventWatch(const std::vector<std::string>& directories) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
    for (std::size_t index = 0; index < directories.size(); ++index) {
        const int watch = inotify_add_watch(fd_, directories[index].c_str(), kWatchedEvents | IN_ONLYDIR);
        if (watch < 0) throw std::runtime_error("cannot watch " + directories[index]);
        directories_[watch] = index;
    }
}

FileEventWatch::~FileEventWatch() {
    if (fd_ >= 0) close(fd_);
}

void FileEventWatch::readQueued(std::chrono::milliseconds wait) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return;
    alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t count = read(fd_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        for (ssize_t at = 0; at < count;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            auto directory = directories_.find(event->wd);
            if (directory == directories_.end() || (event->mask & kWatchedEvents) == 0) continue;
            FileEvent seen{directory->second, comparableName(event->len > 0 ? event->name : "."),
                           event->mask & kWatchedEvents};
            // The kernel merges an event into the same one queued before it while that is unread, so
            // whether two come depends on when the watcher read: a repeat counts once.
            if (!seen_.empty() && seen_.back() == seen) continue;
            seen_.push_back(std::move(seen));
        }
    }
}

void FileEventWatch::restart() {
    readQueued(std::chrono::milliseconds(0));
    seen_.clear();
}

const std::vector<FileEvent>& FileEventWatch::drain(std::chrono::milliseconds settle) {
    std::size_t before;
    do {
        before = seen_.size();
        readQueued(settle);
    } while (seen_.size() != before);
    return seen_;
}

bool FileEventWatch::killAfter(std::size_t count, pid_t pid, const std::function<bool()>& ended,
                               std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    // A short wait at a time, so that a step that ended short of `count` is noticed.
    constexpr std::chrono::milliseconds kWaitSlice{50};
    // Every event queued is read before the count is compared (a read may bring several: those
    // happened already, and the kill lands after the last of them).
    while (seen_.size() < count) {
        if (millisecondsSince(start) > limit.count()) return false;
        const std::size_t before = seen_.size();
        readQueued(kWaitSlice);
        if (seen_.size() == before && ended()) return false;
    }
    return ::kill(pid, SIGKILL) == 0;
}

ProcessorShare::ProcessorShare() {
    if (sched_getaffinity(0, sizeof previous_, &previous_) != 0) return;
    // The last processor the thread may use: the same one for the watcher and what it starts.
    int chosen = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &previous_)) chosen = cpu;
    }
    if (chosen < 0) return;
    CPU_ZERO(&one_);
    CPU_SET(chosen, &one_);
    pinned_ = sched_setaffinity(0, sizeof one_, &one_) == 0;
    // Where the scheduler does not take a slice of the caller's choosing, the watcher still shares
    // the processor, only less surely ahead.
    shortSlice_ = setOwnSlice(kWatcherSliceNanoseconds);
}

void ProcessorShare::include(pid_t pid) const {
    if (!pinned_) return;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* entries = opendir(tasks.c_str());
    if (entries == nullptr) return;
    while (const dirent* entry = readdir(entries)) {
        const int task = std::atoi(entry->d_name);
        if (task > 0) sched_setaffinity(task, sizeof one_, &one_);
    }
    closedir(entries);
}

ProcessorShare::~ProcessorShare() {
    if (shortSlice_) setOwnSlice(0);
    if (pinned_) sched_setaffinity(0, sizeof previous_, &previous_);
}

DirectorySnapshot::DirectorySnapshot(const std::vector<std::string>& directories) {
    for (const std::string& directory : directories) {
        auto& kept = files_[directory];
        DIR* entries = opendir(directory.c_str());
        if (entries == nullptr) continue;
        while (const dirent* entry = readdir(entries)) {
            const std::string path = directory + "/" + entry->d_name;
            struct stat status {};
            if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
            kept[entry->d_name] = File{readTextFile(path), static_cast<mode_t>(status.st_mode & 07777)};
        }
        closedir(entries);
    }
}

void DirectorySnapshot::restore() const {
    for (const auto& [directory, kept] : files_) {
        mkdir(directory.c_str(), 0700);
        std::vector<std::string> present;
        if (DIR* entries = opendir(directory.c_str())) {
            while (const dirent* entry = readdir(entries)) {
                struct stat status {};
                const std::string path = directory + "/" + entry->d_name;
                if (lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) present.push_back(entry->d_name);
            }
            closedir(entries);
        }
        for (const std::string& name : present) {
            if (!kept.contains(name)) unlink((directory + "/" + name).c_str());
        }
        for (const auto& [name, file] : kept) {
            const std::string path = directory + "/" + name;
            if (readTextFile(path) == file.bytes) continue;
            writeTextFile(path, file.bytes, file.mode);
            chmod(path.c_str(), file.mode);
        }
    }
}

std::vector<std::size_t> sweepIndexes(std::size_t events, std::size_t stride) {
    std::vector<std::size_t> indexes;
    if (events == 0) return indexes;
    stride = std::max<std::size_t>(stride, 1);
    for (std::size_t index = 1; index <= events; index += stride) indexes.push_back(index);
    if (indexes.back() != events) indexes.push_back(events);
    return indexes;
}

std::size_t sweepStride(const char* variable, std::size_t fallback) {
    const char* text = std::getenv(variable);
    if (text == nullptr) return fallback;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return end != text && *end == '\0' && value > 0 ? static_cast<std::size_t>(value) : fallback;
}

}  // namespace corvane::testing
