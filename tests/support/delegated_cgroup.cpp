/*
 * Finds the machine's cgroup v2 mount and makes a child cgroup there, whose directory and control
 * files are chowned to the given user. The constructor works out the paths once, and enter,
 * markGiven and the destructor only use those stored strings. Failures while making or marking
 * throw, whereas enter reports them through its result.
 */
#include "tests/support/delegated_cgroup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process/job_cgroups.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::testing {

std::string cgroup2Mount() {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        const std::size_t separator = line.find(" - ");
        // The number of fields before " - " varies, so the type is looked up behind it. A line "30
        // 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw" passes and yields its fifth field,
        // /sys/fs/cgroup.
        if (separator == std::string::npos || !line.substr(separator + 3).starts_with("cgroup2 ")) continue;
        std::istringstream fields(line.substr(0, separator));
        std::string id, parent, device, root, mountPoint;
        // A root other than "/" means that only a subtree is mounted there.
        if (fields >> id >> parent >> device >> root >> mountPoint && root == "/") return mountPoint;
    }
    return "";
}

void markCgroupGiven(const std::string& path) {
    if (::setxattr(path.c_str(), "user.delegate", "1", 1, 0) != 0) throw std::runtime_error("cannot mark " + path);
}

DelegatedCgroup::DelegatedCgroup(uid_t uid, gid_t gid) {
    static std::atomic<int> made{0};
    mount_ = cgroup2Mount();
    if (mount_.empty()) throw std::runtime_error("this machine mounts no cgroup v2 hierarchy");
    // The process id separates concurrent test programs, the counter the objects within one: the
    // second object of process 4242 gets corvane-test-4242-1.
    name_ = "corvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
    path_ = mount_ + "/" + name_;
    procs_ = path_ + "/cgroup.procs";
    if (::mkdir(path_.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path_);
    // The empty suffix stands for the directory itself.
    for (const std::string& owned : {std::string(), std::string("/cgroup.procs"), std::string("/cgroup.subtree_control"),
                                     std::string("/cgroup.threads")}) {
        if (::chown((path_ + owned).c_str(), uid, gid) != 0) throw std::runtime_error("cannot delegate " + path_ + owned);
    }
}

DelegatedCgroup::~DelegatedCgroup() {
    UniqueFd parent(::open(mount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.valid()) process::endCgroup(parent.get(), name_);
}

void DelegatedCgroup::markGiven() const { markCgroupGiven(path_); }

bool DelegatedCgroup::enter() const {
    // Uses only open, write and close on a path built beforehand, so nothing is allocated between
    // fork and exec.
    const int procs = ::open(procs_.c_str(), O_WRONLY | O_CLOEXEC);
    if (procs < 0) return false;
    // The kernel reads "0" as the process that writes it.
    const bool moved = ::write(procs, "0", 1) == 1;
    ::close(procs);
    return moved;
}

}  // namespace corvane::testing
