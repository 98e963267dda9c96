#include "platform/process/leftover_job_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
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

// Reads the environment of the process whose /proc directory is open into `buffer` (sized
// kLargestEnvironmentRead once per sweep: zeroing that much for every process of the user would
// cost more than all the reading); gives how many bytes it holds.
std::size_t environmentOf(int processDirectory, Bytes& buffer) {
    UniqueFd file(::openat(processDirectory, "environ", O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return 0;
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t count = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        filled += static_cast<std::size_t>(count);
    }
    return filled;
}

// Whether the environment names one of the jobs.
bool namesJob(std::string_view environment, const std::set<std::string>& jobIDs) {
    const std::string prefix = std::string(kJobMarkerVariable) + "=";
    std::size_t at = 0;
    while (at < environment.size()) {
        std::size_t end = environment.find('\0', at);
        if (end == std::string_view::npos) end = environment.size();
        const std::string_view entry = environment.substr(at, end - at);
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
    const auto ownedHere = [](pid_t pid, UniqueFd& opened) {
        opened = UniqueFd(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat owner {};
        return opened.valid() && ::fstat(opened.get(), &owner) == 0 && owner.st_uid == ::geteuid();
    };
    // Asked of every process in every pass: one stat, no descriptor.
    const auto ofThisUser = [](pid_t pid) {
        struct stat owner {};
        return ::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) == 0 && owner.st_uid == ::geteuid();
    };
    // A process that came up during the sweep is stopped for the moment of its look: a generation
    // of a loop ends before its environment could be read. One of another job or none is let go on.
    Bytes buffer(kLargestEnvironmentRead);
    return stopFoundThenKill(listedProcesses, ofThisUser, [&](pid_t pid) {
        UniqueFd directory;
        if (!ownedHere(pid, directory)) return false;
        const std::size_t filled = environmentOf(directory.get(), buffer);
        const bool ofAJob = namesJob(std::string_view(reinterpret_cast<const char*>(buffer.data()), filled), jobIDs);
        secureWipe(buffer.data(), filled);
        return ofAJob;
    }, NewestProcesses::probed);
}

}  // namespace corvane::process
