#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/process/job_cgroups.hpp"
#include "platform/process/pinned_process.hpp"
#include "tests/support/delegated_cgroup.hpp"
#include "tests/support/eventually.hpp"

namespace corvane::process {
namespace {

std::vector<pid_t> listed(const std::string& procs) {
    std::vector<pid_t> pids;
    std::ifstream file(procs);
    for (pid_t pid = 0; file >> pid;) pids.push_back(pid);
    return pids;
}

// A job cgroup whose processes fork without pause, one of them in a session of its own, one
// ignoring SIGTERM, and one that moved itself into a cgroup it made beneath: ended either way the
// kernel offers (cgroup.kill, or freezing and killing what is listed until nothing is), every
// process in it and beneath it is gone and so is the cgroup.
TEST(JobCgroups, EndingACgroupEndsEveryProcessInItAndBeneathIt) {
    for (const CgroupEnding ending : {CgroupEnding::killFile, CgroupEnding::freezeAndKill}) {
        SCOPED_TRACE(ending == CgroupEnding::killFile ? "cgroup.kill" : "freezing");
        const testing::DelegatedCgroup parent(::getuid(), ::getgid());
        const std::string name = std::string(kJobCgroupPrefix) + "ended";
        const std::string job = parent.path() + "/" + name;
        ASSERT_EQ(::mkdir(job.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((job + "/beneath").c_str(), 0755), 0);
        const std::string procs = job + "/cgroup.procs";
        const std::string script =
            "(setsid sleep 4001 &); (trap '' TERM; exec sleep 4002) & "
            "sh -c 'echo 0 >\"$0\"/beneath/cgroup.procs; exec sleep 4003' \"$0\" & "
            "while :; do sleep 4004 & kill $!; done";
        const pid_t shell = ::fork();
        ASSERT_GE(shell, 0);
        if (shell == 0) {
            const int file = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
            if (file < 0 || ::write(file, "0", 1) != 1) ::_exit(90);
            ::execl("/bin/sh", "sh", "-c", script.c_str(), job.c_str(), static_cast<char*>(nullptr));
            ::_exit(91);
        }
        ASSERT_TRUE(testing::eventually(
            [&] { return listed(procs).size() >= 4 && !listed(job + "/beneath/cgroup.procs").empty(); }));
        std::vector<UniqueFd> pinned;
        for (const std::string& list : {procs, job + "/beneath/cgroup.procs"}) {
            for (const pid_t pid : listed(list)) pinned.push_back(openPidfd(pid));
        }
        const UniqueFd parentDirectory(::open(parent.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(endCgroup(parentDirectory.get(), name, ending));
        EXPECT_FALSE(std::filesystem::exists(job));
        int status = 0;
        ASSERT_EQ(::waitpid(shell, &status, 0), shell);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        for (const UniqueFd& process : pinned) {
            if (process.valid()) {
                EXPECT_TRUE(pidfdHasExited(process.get()));
            }
        }
    }
}

}  // namespace
}  // namespace corvane::process
