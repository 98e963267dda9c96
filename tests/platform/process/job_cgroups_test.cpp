#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/log/system_log.hpp"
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

// Puts this process back at the hierarchy's root however a case ends, before its cgroup goes.
struct BackAtTheRoot {
    ~BackAtTheRoot() { std::ofstream(testing::cgroup2Mount() + "/cgroup.procs") << 0 << std::flush; }
};

// The messages the log takes while it lives.
struct LoggedLines {
    LoggedLines() {
        log::setLogSinkForTesting([this](const log::LogRecord& record) { lines.push_back(record.message); });
    }
    ~LoggedLines() { log::setLogSinkForTesting({}); }
    std::vector<std::string> lines;
};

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

// A chain of empty cgroups a job made deeper than the service's descriptor limit (one descriptor
// per level was held open on the way down) is removed whole.
TEST(JobCgroups, AChainDeeperThanTheDescriptorLimitIsRemoved) {
    // Levels of the chain, and the descriptor limit it is removed under.
    constexpr int kLevels = 600;
    constexpr rlim_t kDescriptors = 256;
    const testing::DelegatedCgroup parent(::getuid(), ::getgid());
    const std::string name = "chain";
    {
        UniqueFd level(::open(parent.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int made = 0; made < kLevels; ++made) {
            const char* levelName = made == 0 ? name.c_str() : "d";
            ASSERT_EQ(::mkdirat(level.get(), levelName, 0755), 0) << made;
            level = UniqueFd(::openat(level.get(), levelName, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(level.valid()) << made;
        }
    }
    rlimit descriptors{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    const rlimit before = descriptors;
    descriptors.rlim_cur = kDescriptors;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &descriptors), 0);
    const UniqueFd parentDirectory(::open(parent.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool ended = endCgroup(parentDirectory.get(), name);
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(std::filesystem::exists(parent.path() + "/" + name));
}

// The start of a process's stat's 22nd field: its start in clock ticks since boot, as a service
// names its job cgroups after it.
std::string startTicks(pid_t pid) {
    std::istringstream stat(testing::readTextFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    while (stat >> field && field.back() != ')') {
    }
    for (int index = 0; index < 20; ++index) stat >> field;
    return field;
}

// A process started in a cgroup given to it, as a service is: its start ends whatever else runs in
// its own cgroup (a process that forks away from itself in a session of its own, over and over),
// and every cgroup beneath it whole, whatever its name (a job cgroup, one named as a live process's
// would be, pid 1's with its start, and one of another name with one beneath it); then each job it
// runs is born in a cgroup of its own, which is gone once the job ended, with what the job left in a
// session of its own and a cgroup of any name the job made beneath the service's.
TEST(JobCgroups, AServiceEndsWhatElseRunsInItsCgroupAndTheJobCgroupsLeftAndRunsEachJobInANewOne) {
    const testing::DelegatedCgroup delegated(::getuid(), ::getgid());
    delegated.markGiven();
    const std::string leftover = delegated.path() + "/" + std::string(kJobCgroupPrefix) + "left";
    const std::string lookalike = delegated.path() + "/" + std::string(kJobCgroupPrefix) + "1." + startTicks(1) + "-0";
    const std::string other = delegated.path() + "/not-a-job";
    const std::string deeper = other + "/deeper";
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
    for (const std::string& cgroup : {leftover, lookalike, other, deeper}) ASSERT_EQ(::mkdir(cgroup.c_str(), 0755), 0);
    const pid_t left = startedIn(leftover, "exec sleep 4011");
    const pid_t forged = startedIn(lookalike, "exec sleep 4014");
    const pid_t named = startedIn(other, "exec sleep 4012");
    const pid_t deep = startedIn(deeper, "exec sleep 4015");
    // In the service's own cgroup: a process forking away from itself (reforking_main.cpp), alive
    // while its lock is held.
    const testing::TemporaryDirectory directory;
    const std::string lock = directory.file("stranger.lock");
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        if (!delegated.enter()) ::_exit(90);
        // Ends by itself long after the test, should the start miss it.
        ::execl(CORVANE_TEST_REFORKING_PATH, "reforking", lock.c_str(), "45", static_cast<char*>(nullptr));
        ::_exit(91);
    }
    const auto strangerAlive = [&] {
        const UniqueFd file(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
        return file.valid() && ::flock(file.get(), LOCK_EX | LOCK_NB) != 0;
    };
    ASSERT_TRUE(testing::eventually([&] {
        return listed(leftover + "/cgroup.procs").size() == 1 && listed(lookalike + "/cgroup.procs").size() == 1 &&
               listed(other + "/cgroup.procs").size() == 1 && listed(deeper + "/cgroup.procs").size() == 1 &&
               strangerAlive();
    }));
    // The test process itself goes where a service runs, and back before the cgroup goes.
    ASSERT_TRUE(delegated.enter());
    const BackAtTheRoot back;

    EXPECT_EQ(placeJobsInCgroups(), 3U);
    EXPECT_TRUE(jobsRunInCgroups());
    for (const pid_t pid : {left, forged, named, deep}) {
        int status = 0;
        EXPECT_TRUE(testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) << pid << " outlived the start";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_FALSE(std::filesystem::exists(lookalike));
    EXPECT_FALSE(std::filesystem::exists(other));
    ::waitpid(stranger, nullptr, WNOHANG);
    EXPECT_TRUE(testing::eventually([&] { return !strangerAlive(); })) << "a process in the service's cgroup outlived its start";
    EXPECT_EQ(listed(delegated.path() + "/cgroup.procs"), std::vector<pid_t>{::getpid()});

    OpenedExecutable shell = openExecutable(std::filesystem::canonical("/bin/sh"));
    ChildRequest request;
    request.program = shell.fd.get();
    // The job also makes a cgroup of its own name beneath the service's and leaves a process there.
    const std::string made = delegated.path() + "/made-by-a-job";
    request.arguments = {"/bin/sh", "-c",
                         "(setsid sleep 4013 >/dev/null 2>&1 &); cat /proc/self/cgroup; mkdir \"$0\" && "
                         "(env -i sh -c 'echo 0 >\"$0\"/cgroup.procs && exec sleep 4016' \"$0\" &)",
                         made};
    request.deadline = std::chrono::seconds(60);
    request.outputLimit = 4096;
    request.errorLimit = 4096;
    const ChildOutcome outcome = runChild(request);
    const std::string printed = textOf(outcome.output.bytes());
    EXPECT_NE(printed.find(delegated.path().substr(testing::cgroup2Mount().size()) + "/" + std::string(kJobCgroupPrefix)),
              std::string::npos)
        << printed;
    for (const auto& entry : std::filesystem::directory_iterator(delegated.path())) {
        EXPECT_FALSE(entry.is_directory()) << entry.path() << " outlived the job's end";
    }
}

// A job that moves the service itself (here, this process) into a cgroup it made beneath the
// service's, and leaves a process there: at the job's end the service moves itself back, says so,
// and ends that cgroup whole, itself spared (a cgroup.kill there would have ended it).
TEST(JobCgroups, AServiceAJobMovedIntoACgroupBeneathItsOwnMovesBackAndEndsThatCgroup) {
    const testing::DelegatedCgroup delegated(::getuid(), ::getgid());
    delegated.markGiven();
    LoggedLines logged;
    std::vector<std::string>& lines = logged.lines;
    ASSERT_TRUE(delegated.enter());
    const BackAtTheRoot back;
    EXPECT_EQ(placeJobsInCgroups(), 0U);
    ASSERT_TRUE(jobsRunInCgroups());
    const std::string made = delegated.path() + "/made-by-a-job";
    OpenedExecutable shell = openExecutable(std::filesystem::canonical("/bin/sh"));
    ChildRequest request;
    request.program = shell.fd.get();
    request.arguments = {"/bin/sh", "-c",
                         "mkdir \"$0\" && echo \"$1\" >\"$0\"/cgroup.procs && "
                         "(env -i sh -c 'echo 0 >\"$0\"/cgroup.procs && exec sleep 4031' \"$0\" &)",
                         made, std::to_string(::getpid())};
    request.deadline = std::chrono::seconds(60);
    request.outputLimit = 4096;
    request.errorLimit = 4096;
    runChild(request);
    const std::string own = "0::" + delegated.path().substr(testing::cgroup2Mount().size()) + "\n";
    EXPECT_TRUE(testing::readTextFile("/proc/self/cgroup").ends_with("\n" + own) ||
                testing::readTextFile("/proc/self/cgroup") == own)
        << testing::readTextFile("/proc/self/cgroup");
    EXPECT_FALSE(std::filesystem::exists(made)) << "the cgroup the job moved the service into outlived the job";
    bool said = false;
    for (const std::string& line : lines) said = said || line.starts_with("service_moved_back_to_its_cgroup found_in=");
    EXPECT_TRUE(said) << testing::readTextFile("/proc/self/cgroup");
}

// A process started in a cgroup its user owns that nobody gave it (a terminal's, say: made by root,
// handed to the user, not marked) takes it for no service's: a process beside it lives on, jobs run
// without cgroups of their own, and that is said once.
TEST(JobCgroups, ACgroupNotGivenToTheServiceIsLeftAsItIs) {
    const testing::DelegatedCgroup owned(::getuid(), ::getgid());
    const pid_t beside = ::fork();
    ASSERT_GE(beside, 0);
    if (beside == 0) {
        if (!owned.enter()) ::_exit(90);
        ::execl("/bin/sleep", "sleep", "4021", static_cast<char*>(nullptr));
        ::_exit(91);
    }
    ASSERT_TRUE(testing::eventually([&] { return listed(owned.path() + "/cgroup.procs").size() == 1; }));
    const std::string beneath = owned.path() + "/a-terminals";
    ASSERT_EQ(::mkdir(beneath.c_str(), 0755), 0);
    LoggedLines logged;
    std::vector<std::string>& lines = logged.lines;
    ASSERT_TRUE(owned.enter());
    const BackAtTheRoot back;
    EXPECT_EQ(placeJobsInCgroups(), 0U);
    EXPECT_FALSE(jobsRunInCgroups());
    EXPECT_EQ(::waitpid(beside, nullptr, WNOHANG), 0) << "the process beside the service ended";
    EXPECT_TRUE(std::filesystem::exists(beneath));
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines[0].starts_with("jobs_run_without_cgroups reason=cgroup_not_given cgroup=/")) << lines[0];
    ::kill(beside, SIGKILL);
    ::waitpid(beside, nullptr, 0);
}

}  // namespace
}  // namespace corvane::process
