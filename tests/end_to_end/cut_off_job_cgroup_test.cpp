// A run bundle's command leaves two processes that nothing in them names as the job's, and the
// actuator is killed (SIGKILL) while the job runs: one made non-dumpable by its image (an
// execute-only copy of sleep; its environment cannot be read even by its own user) and one with a
// cleared environment that keeps only the secret. The service runs in a cgroup a root run command
// delegated to its user, so the job ran in a cgroup of its own, and the next start ends both.
// Making and delegating the cgroup needs root: the test (as root) makes it, and runs the service's
// side of the test in it as the unprivileged test user.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths/paths.hpp"
#include "platform/process/job_cgroups.hpp"
#include "tests/end_to_end/main_job_fixture.hpp"
#include "tests/support/delegated_cgroup.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/stopped_keeper.hpp"

namespace corvane {
namespace {

using testing::MainJob;

// The user the unprivileged side runs as (scripts/test makes it).
constexpr const char* kTestUser = "corvane-test";

// The processes of this user (by their real uid: a non-dumpable process's /proc directory is
// root's) that run a program of the directory `home` with one of `durations` as their last argument.
std::vector<pid_t> sleepersOfThisUser(const std::string& home, const std::vector<std::string>& durations) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string status;
        std::string command;
        try {
            status = testing::readTextFile(entry.path() / "status");
            command = testing::readTextFile(entry.path() / "cmdline");
        } catch (...) {
            continue;  // ended meanwhile
        }
        const std::size_t uidLine = status.find("\nUid:");
        if (uidLine == std::string::npos || std::stoul(status.substr(uidLine + 5)) != ::getuid()) continue;
        for (const std::string& duration : durations) {
            const std::string last = std::string(1, '\0') + duration + std::string(1, '\0');
            if (command.starts_with(home + "/") && command.ends_with(last)) found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// The unprivileged side: run only by the root test below, in the cgroup it delegated.
class CutOffJobSide : public MainJob {};

TEST_F(CutOffJobSide, DISABLED_BothEscapesEndAtTheNextStart) {
    const char* delegated = std::getenv("CORVANE_TEST_DELEGATED_CGROUP");
    ASSERT_NE(delegated, nullptr);
    // Where a service manager stands: what the killed actuator leaves comes here, and is reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    enrolled();
    approvingAgents();
    // The job's processes run copies of sleep in the test's own home, so that they are told apart
    // from any other test's: one its user may run but not read (a process started from it is not
    // dumpable), and one of its own.
    const std::string home = machine->home().path();
    std::filesystem::copy_file("/bin/sleep", home + "/unreadable-sleep");
    ASSERT_EQ(::chmod((home + "/unreadable-sleep").c_str(), 0111), 0);
    std::filesystem::copy_file("/bin/sleep", home + "/own-sleep");
    const auto sleepers = [&](const std::vector<std::string>& durations) { return sleepersOfThisUser(home, durations); };
    const std::vector<std::string> escapes{"3081", "3082"};
    const std::vector<std::string> all{"3081", "3082", "3083", "3091", "3092"};
    struct Cleanup {
        ~Cleanup() {
            for (const pid_t pid : sleepersOfThisUser(home, durations)) ::kill(pid, SIGKILL);
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        }
        std::string home;
        std::vector<std::string> durations;
    } cleanup{home, all};
    // Job cgroups beside the service's, in the cgroup it was started in.
    const auto jobCgroups = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(delegated)) {
            const std::string name = entry.path().filename();
            if (entry.is_directory() && name.starts_with(process::kJobCgroupPrefix)) found.push_back(name);
        }
        return found;
    };
    {
        // A job whose command kills its keeper, leaving a process in a session of its own: the job's
        // end ends its cgroup and removes it.
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        const Json queued = readJSONOrThrow(agent->ask(mcpRequest(
            "POST", "/v1/vault/secret-actions/run-bundles",
            countingRunBundle(home + "/first", "exec >/dev/null 2>&1; (setsid \"${0%/*}/own-sleep\" 3091 &); sleep 0.2; "
                                               "kill -KILL $PPID; exec \"${0%/*}/own-sleep\" 3092"))));
        ASSERT_EQ(queued["authorized"], true) << queued;
        const std::string requestID = textField(memberOrNull(queued, "result"), "request_id");
        Json outcome;
        for (int wait = 0; wait < 6; ++wait) {
            outcome = readJSONOrThrow(agent->ask(mcpRequest("GET", "/v1/requests/" + requestID + "/wait", nullptr)));
            if (!outcome.contains("result") || outcome["result"].value("status", "") != "pending") break;
        }
        EXPECT_EQ(agent->finish(), 0);
        ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
        EXPECT_TRUE(sleepers({"3091", "3092"}).empty()) << "processes of the job outlived its outcome";
        EXPECT_EQ(jobCgroups(), std::vector<std::string>{}) << "the job's cgroup outlived its outcome";
    }
    const std::string evidence = home + "/started";
    const std::string script = R"(exec >/dev/null 2>&1
(setsid "${0%/*}/unreadable-sleep" 3081 &)
(env -i KEPT="$API_TOKEN" "${0%/*}/own-sleep" 3082 &)
sleep 0.2
echo started >"$0"
exec "${0%/*}/own-sleep" 3083
)";
    {
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        const Json queued = readJSONOrThrow(agent->ask(
            mcpRequest("POST", "/v1/vault/secret-actions/run-bundles", countingRunBundle(evidence, script))));
        ASSERT_EQ(queued["authorized"], true) << queued;
        ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(evidence); }, testing::kServiceStartLimit));
        ASSERT_TRUE(testing::eventually([&] { return sleepers(escapes).size() == 2; }));
        // Neither says which job it is: one's environment cannot be read, the other's was cleared.
        for (const pid_t pid : sleepers(escapes)) {
            const std::string content = testing::readTextFile("/proc/" + std::to_string(pid) + "/environ");
            EXPECT_EQ(content.find("CORVANE_DELIVERY_JOB"), std::string::npos) << pid;
            // Yet both are in the job's cgroup, which the command's process was born in.
            EXPECT_NE(testing::readTextFile("/proc/" + std::to_string(pid) + "/cgroup").find(process::kJobCgroupPrefix),
                      std::string::npos)
                << pid;
        }
        // The job's keeper is stopped first (stopped_keeper.hpp), so both escapes outlive the
        // actuator.
        ASSERT_TRUE(testing::eventually([&] { return sleepers({"3083"}).size() == 1; }));
        const std::vector<pid_t> command = sleepers({"3083"});
        ASSERT_GT(testing::stopKeeperOf(command[0]), 1);
        ASSERT_EQ(::kill(machine->servicePID(), SIGKILL), 0);
        ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }, testing::kServiceStartLimit));
        agent->finish();
    }
    machine->stopService();
    ASSERT_EQ(sleepers(escapes).size(), 2U) << "both escapes outlived the killed actuator";
    ASSERT_TRUE(machine->startService()) << machine->serviceErrors();
    EXPECT_TRUE(testing::eventually([&] { return sleepers(all).empty(); }, std::chrono::seconds(10)))
        << sleepers(all).size() << " processes of the cut-off job outlived the next start";
    // Nothing of the cut-off job's cgroup is left beside the service.
    EXPECT_EQ(jobCgroups(), std::vector<std::string>{});
}

TEST(CutOffJobCgroup, BothEscapesOfAJobCutOffByAKillEndAtTheNextStart) {
    const passwd* user = ::getpwnam(kTestUser);
    ASSERT_NE(user, nullptr) << "the test user " << kTestUser << " is missing";
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    const testing::DelegatedCgroup delegated(uid, gid);
    // A pool of one temporary directory for the unprivileged side, in its user's home: private to
    // it, as scripts/test lays its pools out.
    std::string pool = std::string(user->pw_dir) + "/cg-XXXXXX";
    ASSERT_NE(::mkdtemp(pool.data()), nullptr);
    for (const std::string& directory : {pool + "/shared", pool + "/slot-1"}) ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    testing::writeTextFile(pool + "/slot-1/.claim", "");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(pool)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0);
    }
    ASSERT_EQ(::chown(pool.c_str(), uid, gid), 0);

    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string data = std::getenv("CORVANE_TEST_DATA_DIR") ? std::getenv("CORVANE_TEST_DATA_DIR") : "";
    std::vector<std::string> environment{"PATH=" + std::string(std::getenv("PATH")), "HOME=" + std::string(user->pw_dir),
                                         "LANG=C.UTF-8", "TMPDIR=" + pool + "/shared", "CORVANE_TEST_TMPDIR=" + pool,
                                         "CORVANE_TEST_DATA_DIR=" + data,
                                         "CORVANE_TEST_DELEGATED_CGROUP=" + delegated.path()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=CutOffJobSide.DISABLED_BothEscapesEndAtTheNextStart";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), disabled.data(), nullptr};

    const pid_t side = ::fork();
    ASSERT_GE(side, 0);
    if (side == 0) {
        if (!delegated.enter()) ::_exit(90);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(91);
        ::execve(self.c_str(), argv, envp.data());
        ::_exit(92);
    }
    int status = 0;
    while (::waitpid(side, &status, 0) < 0 && errno == EINTR) {
    }
    std::filesystem::remove_all(pool);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged side failed (its output is above)";
}

}  // namespace
}  // namespace corvane
