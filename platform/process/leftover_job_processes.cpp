#include "platform/process/leftover_job_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/process/child_keeper_protocol.hpp"
#include "platform/process/stopped_sweep.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::process {
namespace {

// An environment is read up to the largest one a command can be given, and a page more: a larger
// one cannot be a job's.
constexpr std::size_t kLargestEnvironmentRead = keeper::kMaximumEnvironmentBytes + 4096;

// The environment of the process whose /proc directory is open, or empty.
Bytes environmentOf(int processDirectory) {
    Bytes bytes;
    UniqueFd file(::openat(processDirectory, "environ", O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return bytes;
    bytes.resize(kLargestEnvironmentRead);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    return bytes;
}

// Whether the environment names one of the jobs.
bool namesJob(const Bytes& environment, const std::set<std::string>& jobIDs) {
    const std::string prefix = std::string(kJobMarkerVariable) + "=";
    std::size_t at = 0;
    while (at < environment.size()) {
        std::size_t end = at;
        while (end < environment.size() && environment[end] != 0) ++end;
        const std::string_view entry(reinterpret_cast<const char*>(environment.data()) + at, end - at);
        if (entry.starts_with(prefix) && jobIDs.contains(std::string(entry.substr(prefix.size())))) return true;
        at = end + 1;
    }
    return false;
}

// Every process /proc lists now.
std::vector<pid_t> listedProcesses() {
    std::vector<pid_t> pids;
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return pids;
    while (const dirent* entry = ::readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(processes);
    return pids;
}

}  // namespace

std::size_t endLeftoverJobProcesses(const std::set<std::string>& jobIDs) {
    if (jobIDs.empty()) return 0;
    // Of this user's: a process the sweep may signal, and whose environment it may read.
    const auto ownedHere = [](pid_t pid, UniqueFd* opened) {
        UniqueFd directory(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat owner {};
        const bool owned = directory.valid() && ::fstat(directory.get(), &owner) == 0 && owner.st_uid == ::geteuid();
        if (opened != nullptr) *opened = std::move(directory);
        return owned;
    };
    // A process that came up during the sweep is stopped for the moment of its look: a generation
    // of a loop ends before its environment could be read. One of another job or none is let go on.
    return stopFoundThenKill(listedProcesses, [&](pid_t pid) { return ownedHere(pid, nullptr); }, [&](pid_t pid) {
        UniqueFd directory;
        if (!ownedHere(pid, &directory)) return false;
        Bytes environment = environmentOf(directory.get());
        const bool ofAJob = namesJob(environment, jobIDs);
        secureWipe(environment);
        return ofAJob;
    }, NewestProcesses::probed);
}

}  // namespace corvane::process
