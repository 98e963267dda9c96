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

#include "platform/process/child_runner.hpp"
#include "platform/process/job_cgroups.hpp"
#include "platform/process/pinned_process.hpp"
#include "tests/support/delegated_cgroup.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_home.hpp"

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

// A process started in a cgroup delegated to it, as a service is: its start ends the job cgroup a
// run that is gone left (and the process in it) and leaves every other cgroup there alone, a job
// cgroup of a service that still runs among them; then each job
// it runs is born in a cgroup of its own, which is gone once the job ended, with what the job left
// in a session of its own.
TEST(JobCgroups, AServiceEndsTheJobCgroupsLeftAndRunsEachJobInANewOne) {
    const testing::DelegatedCgroup delegated(::getuid(), ::getgid());
    const std::string leftover = delegated.path() + "/" + std::string(kJobCgroupPrefix) + "left";
    const std::string other = delegated.path() + "/not-a-job";
    const auto startedIn = [](const std::string& cgroup, const char* command) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int file = ::open((cgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
            if (file < 0 || ::write(file, "0", 1) != 1) ::_exit(90);
            ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
            ::_exit(91);
        }
        return pid;
    };
    ASSERT_EQ(::mkdir(leftover.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    const pid_t left = startedIn(leftover, "exec sleep 4011");
    const pid_t kept = startedIn(other, "exec sleep 4012");
    ASSERT_TRUE(testing::eventually([&] { return listed(leftover + "/cgroup.procs").size() == 1 && listed(other + "/cgroup.procs").size() == 1; }));
    // Named as the service `kept` stands for would name its job's: its pid, and its start in clock
    // ticks since boot (the 22nd field of its stat, the 20th after the name).
    std::istringstream keptStat(testing::readTextFile("/proc/" + std::to_string(kept) + "/stat"));
    std::string field;
    while (keptStat >> field && field.back() != ')') {
    }
    for (int index = 0; index < 20; ++index) keptStat >> field;
    const std::string running =
        delegated.path() + "/" + std::string(kJobCgroupPrefix) + std::to_string(kept) + "." + field + "-0";
    ASSERT_EQ(::mkdir(running.c_str(), 0755), 0);
    // The test process itself goes where a service runs, and back before the cgroup goes.
    ASSERT_TRUE(delegated.enter());
    struct Back {
        ~Back() {
            std::ofstream(testing::cgroup2Mount() + "/cgroup.procs") << 0 << std::flush;
        }
    } back;

    EXPECT_EQ(placeJobsInCgroups(), 1U);
    EXPECT_TRUE(jobsRunInCgroups());
    int status = 0;
    ASSERT_EQ(::waitpid(left, &status, 0), left);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_EQ(listed(other + "/cgroup.procs"), std::vector<pid_t>{kept});
    EXPECT_TRUE(std::filesystem::exists(running));

    OpenedExecutable shell = openExecutable(std::filesystem::canonical("/bin/sh"));
    ChildRequest request;
    request.program = shell.fd.get();
    request.arguments = {"/bin/sh", "-c", "(setsid sleep 4013 >/dev/null 2>&1 &); cat /proc/self/cgroup"};
    request.deadline = std::chrono::seconds(60);
    request.outputLimit = 4096;
    request.errorLimit = 4096;
    const ChildOutcome outcome = runChild(request);
    const std::string printed = textOf(outcome.output.bytes());
    EXPECT_NE(printed.find(delegated.path().substr(testing::cgroup2Mount().size()) + "/" + std::string(kJobCgroupPrefix)),
              std::string::npos)
        << printed;
    for (const auto& entry : std::filesystem::directory_iterator(delegated.path())) {
        EXPECT_TRUE(!entry.path().filename().string().starts_with(kJobCgroupPrefix) || entry.path() == running)
            << entry.path();
    }
    ::kill(kept, SIGKILL);
    ::waitpid(kept, nullptr, 0);
}

}  // namespace
}  // namespace corvane::process
