// Jobs of a service that runs in a cgroup given to it for itself (marked as systemd marks one it
// delegates, or with the setting the systemd unit passes), with what a job's command can do against
// it: leave processes that nothing in them names as the job's (one made non-dumpable by its image,
// one with a cleared environment that keeps only the secret, one that also wrote itself into the
// service's own cgroup, one in a cgroup it made beneath the service's, one two levels down) while
// the actuator is killed (SIGKILL) mid-job, so that the next start must end them; and turn the
// service's cgroup into one that can give jobs no cgroups of their own, so that the service must
// say so once and still end its jobs. And a service started from a shell in a cgroup its user owns
// but nobody gave it, as from a terminal: it ends nothing there and says jobs run without cgroups.
// Making and delegating the cgroup needs root: the test (as root) makes it, and runs the service's
// side of the test as the unprivileged test user in a cgroup beside the service's, beneath it.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths/paths.hpp"
#include "platform/process/job_cgroups.hpp"
#include "tests/end_to_end/main_job_fixture.hpp"
#include "tests/support/delegated_cgroup.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/stopped_keeper.hpp"
#include "tests/support/user_processes.hpp"

namespace corvane {
namespace {

using testing::MainJob;

// The user the unprivileged side runs as (scripts/test makes it).
constexpr const char* kTestUser = "corvane-test";

// The processes of this user (by their real uid: a non-dumpable process's /proc directory is
// root's) that run a program of the directory `home` with one of `durations` as their last argument.
std::vector<pid_t> sleepersOfThisUser(const std::string& home, const std::vector<std::string>& durations) {
    return testing::processesOfThisUser([&](const std::string& command) {
        for (const std::string& duration : durations) {
            const std::string last = std::string(1, '\0') + duration + std::string(1, '\0');
            if (command.starts_with(home + "/") && command.ends_with(last)) return true;
        }
        return false;
    });
}

// Whatever way a case ends: the sleepers of `durations` still running are killed, and what ended
// (this side is their subreaper) is reaped.
void endSleepersOfThisUser(const std::string& home, const std::vector<std::string>& durations) {
    for (const pid_t pid : sleepersOfThisUser(home, durations)) ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Whatever way a case ends, the sleepers of `durations` it started are ended and reaped.
struct SleepersEnded {
    ~SleepersEnded() { endSleepersOfThisUser(home, durations); }
    std::string home;
    std::vector<std::string> durations;
};

// The unprivileged side: run only by the root tests below, in a cgroup beneath the one they
// delegated; the service runs in a cgroup of its own beside it, as a run command starts it.
class CutOffJobSide : public MainJob {
protected:
    // How the service learns its cgroup was given to it.
    enum class Given { marked, setting, not_given };

    // The service's cgroup, made beneath the delegated one; every service starts in it. Marked as
    // systemd marks a cgroup it delegates, or the service told so by the systemd unit's setting.
    std::string serviceCgroup(Given given) {
        const char* delegated = std::getenv("CORVANE_TEST_DELEGATED_CGROUP");
        if (delegated == nullptr) return "";
        const std::string cgroup = std::string(delegated) + "/service";
        if (::mkdir(cgroup.c_str(), 0755) != 0 && errno != EEXIST) return "";
        if (given == Given::marked) testing::markCgroupGiven(cgroup);
        if (given == Given::setting) ::setenv(std::string(process::kServiceCgroupGivenVariable).c_str(), "1", 1);
        machine->setServiceCgroup(cgroup);
        return cgroup;
    }

    // The processes of the user running a copy of sleep from this test's home for one of `durations`.
    std::vector<pid_t> sleepers(const std::vector<std::string>& durations) {
        return sleepersOfThisUser(machine->home().path(), durations);
    }

    // Runs the run bundle `script` in a session of its own and gives its outcome.
    Json outcomeOfJob(const std::string& evidence, const std::string& script) {
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        const Json queued = readJSONOrThrow(
            agent->ask(mcpRequest("POST", "/v1/vault/secret-actions/run-bundles", countingRunBundle(evidence, script))));
        EXPECT_EQ(queued["authorized"], true) << queued;
        const Json outcome = outcomeOf(*agent, textField(memberOrNull(queued, "result"), "request_id"));
        EXPECT_EQ(agent->finish(), 0);
        return outcome;
    }
};

TEST_F(CutOffJobSide, DISABLED_EveryEscapeEndsAtTheNextStart) {
    const std::string service = serviceCgroup(Given::marked);
    ASSERT_NE(service, "");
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
    const std::vector<std::string> escapes{"3081", "3082", "3084", "3085", "3086"};
    const std::vector<std::string> all{"3081", "3082", "3083", "3084", "3085", "3086",
                                       "3091", "3092", "3093", "3094", "3095"};
    const SleepersEnded cleanup{home, all};
    // Job cgroups beneath the service's.
    const auto jobCgroups = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(service)) {
            const std::string name = entry.path().filename();
            if (entry.is_directory() && name.starts_with(process::kJobCgroupPrefix)) found.push_back(name);
        }
        return found;
    };
    {
        // A job whose command kills its keeper, leaving a process in a session of its own: the job's
        // end ends its cgroup and removes it.
        const Json outcome = outcomeOfJob(home + "/first", "exec >/dev/null 2>&1; (setsid \"${0%/*}/own-sleep\" 3091 &); "
                                                           "sleep 0.2; kill -KILL $PPID; exec \"${0%/*}/own-sleep\" 3092");
        ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
        EXPECT_TRUE(sleepers({"3091", "3092"}).empty()) << "processes of the job outlived its outcome";
        EXPECT_EQ(jobCgroups(), std::vector<std::string>{}) << "the job's cgroup outlived its outcome";
    }
    // The cgroup v2 line of /proc/PID/cgroup (its last) of a process in the service's own cgroup.
    const std::string serviceLine = "0::" + service.substr(testing::cgroup2Mount().size()) + "\n";
    // What writes itself into the service's own cgroup (whose cgroup.procs its user owns) with a
    // cleared environment that keeps only the secret, then runs own-sleep with the duration given.
    const auto intoCgroup = [&](const std::string& cgroup) {
        return "env -i KEPT=\"$API_TOKEN\" sh -c 'mkdir -p \"${0%/*}\" && echo 0 >\"$0\" && exec \"$1\" \"$2\"' " + cgroup +
               "/cgroup.procs \"${0%/*}/own-sleep\" ";
    };
    const std::string intoTheServiceCgroup = intoCgroup(service);
    {
        // A job whose processes move themselves into the service's cgroup, into a cgroup of any name
        // they make beneath it, and two levels down: nothing of it outlives the outcome.
        const Json outcome = outcomeOfJob(home + "/moved", "exec >/dev/null 2>&1; (" + intoTheServiceCgroup + "3093 &); (" +
                                                               intoCgroup(service + "/sub") + "3094 &); (" +
                                                               intoCgroup(service + "/outer/inner") + "3095 &); sleep 0.2");
        ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
        EXPECT_TRUE(testing::eventually([&] { return sleepers({"3093", "3094", "3095"}).empty(); }))
            << sleepers({"3093", "3094", "3095"}).size()
            << " processes the job moved into the service's cgroup or beneath it outlived its outcome";
    }
    const std::string evidence = home + "/started";
    const std::string script = R"(exec >/dev/null 2>&1
(setsid "${0%/*}/unreadable-sleep" 3081 &)
(env -i KEPT="$API_TOKEN" "${0%/*}/own-sleep" 3082 &)
()" + intoTheServiceCgroup + R"(3084 &)
()" + intoCgroup(service + "/escape") + R"(3085 &)
()" + intoCgroup(service + "/first/second") + R"(3086 &)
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
        ASSERT_TRUE(testing::eventually([&] {
            const std::vector<pid_t> moved = sleepers({"3084"});
            return sleepers(escapes).size() == 5 && moved.size() == 1 &&
                   testing::readTextFile("/proc/" + std::to_string(moved[0]) + "/cgroup").ends_with("\n" + serviceLine);
        }));
        // None says which job it is: one's environment cannot be read, the others' were cleared.
        for (const pid_t pid : sleepers(escapes)) {
            const std::string content = testing::readTextFile("/proc/" + std::to_string(pid) + "/environ");
            EXPECT_EQ(content.find("CORVANE_DELIVERY_JOB"), std::string::npos) << pid;
        }
        // Two are in the job's cgroup, which the command's process was born in; one left it for the
        // service's own.
        for (const pid_t pid : sleepers({"3081", "3082"})) {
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
    ASSERT_EQ(sleepers(escapes).size(), 5U) << "every escape outlived the killed actuator";
    ASSERT_TRUE(machine->startService()) << machine->serviceErrors();
    EXPECT_TRUE(testing::eventually([&] { return sleepers(all).empty(); }, std::chrono::seconds(10)))
        << sleepers(all).size() << " processes of the cut-off job outlived the next start";
    // Nothing of the cut-off job's cgroup, nor of those its processes made, is left beneath the service.
    EXPECT_EQ(jobCgroups(), std::vector<std::string>{});
    for (const auto& entry : std::filesystem::directory_iterator(service)) {
        EXPECT_FALSE(entry.is_directory()) << entry.path() << " outlived the next start";
    }
}

// The service started as its user would start it from a terminal: from a shell in a cgroup its user
// owns (root made it and handed it over, as a login's manager does) that nobody gave the service,
// beside a program of the user's. The shell and the program live on, the service serves, its jobs
// run in that cgroup (none of their own), and it says so once.
TEST_F(CutOffJobSide, DISABLED_AServiceInACgroupNotGivenToItEndsNothingBesideIt) {
    const char* owned = std::getenv("CORVANE_TEST_OWNED_CGROUP");
    ASSERT_NE(owned, nullptr);
    const std::string terminal = owned;
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string home = machine->home().path();
    std::filesystem::copy_file("/bin/sleep", home + "/own-sleep");
    const SleepersEnded cleanup{home, {"3301"}};
    // The user's shell in that cgroup, waiting for a program it started.
    const pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        ::execl("/bin/sh", "sh", "-c", "echo 0 >\"$0/cgroup.procs\" && { \"$1\" 3301 & wait; }", terminal.c_str(),
                (home + "/own-sleep").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string terminalLine = "0::" + terminal.substr(testing::cgroup2Mount().size()) + "\n";
    ASSERT_TRUE(testing::eventually([&] {
        const std::vector<pid_t> program = sleepersOfThisUser(home, {"3301"});
        return program.size() == 1 &&
               testing::readTextFile("/proc/" + std::to_string(program[0]) + "/cgroup").ends_with("\n" + terminalLine) &&
               testing::readTextFile("/proc/" + std::to_string(shell) + "/cgroup").ends_with("\n" + terminalLine);
    }));
    machine->setServiceCgroup(terminal);
    enrolled();
    approvingAgents();
    const std::string evidence = home + "/ran-in";
    const Json outcome = outcomeOfJob(evidence, "cat /proc/self/cgroup >\"$0\"");
    ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
    EXPECT_EQ(outcome["result"]["result"].value("status", ""), "inject_delivered") << outcome;
    const std::string ranIn = std::filesystem::exists(evidence) ? testing::readTextFile(evidence) : "";
    EXPECT_TRUE(ranIn.ends_with("\n" + terminalLine)) << ranIn;
    int status = 0;
    EXPECT_EQ(::waitpid(shell, &status, WNOHANG), 0)
        << "the shell beside the service ended: " << (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    EXPECT_EQ(sleepersOfThisUser(home, {"3301"}).size(), 1U) << "the program beside the service ended";
    const std::string journal = machine->serviceJournal();
    EXPECT_NE(journal.find("jobs_run_without_cgroups reason=cgroup_not_given cgroup=" +
                           terminal.substr(testing::cgroup2Mount().size()) + "\n"),
              std::string::npos)
        << journal;
    EXPECT_EQ(journal.find("jobs_run_without_cgroups"), journal.rfind("jobs_run_without_cgroups")) << journal;
    machine->stopService();
    ::kill(shell, SIGKILL);
    ::waitpid(shell, nullptr, 0);
}

// A service whose cgroup can no longer give a job a cgroup of its own (its user bounded the
// cgroups beneath it to none) runs its jobs in its own cgroup: it says so once, in its log, with
// the reason, and every job still runs and ends whole, what it left in a session of its own
// included.
TEST_F(CutOffJobSide, DISABLED_AFallbackToTheServicesOwnCgroupIsSaidOnceAndItsJobsStillEnd) {
    const std::string service = serviceCgroup(Given::setting);
    ASSERT_NE(service, "");
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    enrolled();
    approvingAgents();
    const std::string home = machine->home().path();
    std::filesystem::copy_file("/bin/sleep", home + "/own-sleep");
    struct Unbounded {
        ~Unbounded() { std::ofstream(service + "/cgroup.max.descendants") << "max" << std::flush; }
        std::string service;
    } unbounded{service};
    const SleepersEnded cleanup{home, {"3201", "3202", "3203"}};
    const std::string serviceLine = "0::" + service.substr(testing::cgroup2Mount().size()) + "\n";
    const auto fallbackLines = [&] {
        std::size_t count = 0;
        const std::string journal = machine->serviceJournal();
        for (std::size_t at = journal.find("jobs_run_without_cgroups"); at != std::string::npos;
             at = journal.find("jobs_run_without_cgroups", at + 1)) {
            ++count;
        }
        return count;
    };
    for (const std::string duration : {"3201", "3202", "3203"}) {
        SCOPED_TRACE(duration);
        if (duration == "3202") {
            // Between two jobs, the service's cgroup may have no cgroup beneath it any more.
            ASSERT_EQ(fallbackLines(), 0U) << machine->serviceJournal();
            const int bound = ::open((service + "/cgroup.max.descendants").c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(bound, 0);
            EXPECT_EQ(::write(bound, "0", 1), 1);
            ::close(bound);
        }
        const std::string evidence = home + "/cgroup-" + duration;
        const Json outcome = outcomeOfJob(
            evidence, "(setsid \"${0%/*}/own-sleep\" " + duration + " >/dev/null 2>&1 &); cat /proc/self/cgroup >\"$0\"");
        ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
        EXPECT_EQ(outcome["result"]["result"].value("status", ""), "inject_delivered") << outcome;
        EXPECT_TRUE(testing::eventually([&] { return sleepers({duration}).empty(); }))
            << "what the job left in a session of its own outlived its outcome";
        const std::string ranIn = std::filesystem::exists(evidence) ? testing::readTextFile(evidence) : "";
        if (duration == "3201") {
            EXPECT_NE(ranIn.find(process::kJobCgroupPrefix), std::string::npos) << ranIn;
        } else {
            EXPECT_TRUE(ranIn.ends_with("\n" + serviceLine)) << ranIn;
        }
    }
    EXPECT_EQ(fallbackLines(), 1U) << machine->serviceJournal();
    EXPECT_NE(machine->serviceJournal().find("jobs_run_without_cgroups reason=job_cgroup_not_made"), std::string::npos)
        << machine->serviceJournal();
}

// A job whose processes leave its cgroup for the service's own (its keeper and its command, so that
// no cgroup beside holds a process), where one, with nothing but the secret in its environment,
// makes a cgroup beneath the service's threaded and moves its thread there: the kernel takes no
// cgroup.kill there and lists no process in it, and the process's /proc/PID/cgroup names that
// cgroup, not the service's. It ends at the job's end while serving, and later jobs still get
// cgroups of their own; left by a job cut off by a killed actuator, it ends at the next start, which
// takes a few seconds at most.
TEST_F(CutOffJobSide, DISABLED_AThreadedCgroupEndsAtTheJobsEndAndAtTheNextStart) {
    const std::string service = serviceCgroup(Given::marked);
    ASSERT_NE(service, "");
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    enrolled();
    approvingAgents();
    const std::string home = machine->home().path();
    std::filesystem::copy_file("/bin/sleep", home + "/own-sleep");
    const std::vector<std::string> all{"3401", "3402", "3403"};
    const SleepersEnded cleanup{home, all};
    const std::string threaded = service + "/threaded";
    // Everything of the job leaves its cgroup, then the process that goes threaded starts.
    const auto threadedEscape = [&](const std::string& duration) {
        return "exec >/dev/null 2>&1; echo $PPID >" + service + "/cgroup.procs && echo $$ >" + service +
               "/cgroup.procs && (env -i KEPT=\"$API_TOKEN\" sh -c 'mkdir \"$0\" && echo threaded >\"$0\"/cgroup.type && "
               "echo $$ >\"$0\"/cgroup.threads && exec \"$1\" \"$2\"' " +
               threaded + " \"${0%/*}/own-sleep\" " + duration + " &); sleep 0.3; cat " + threaded + "/cgroup.type >\"$0\"";
    };
    const auto ranInAJobCgroup = [&](const std::string& name) {
        const std::string evidence = home + "/" + name;
        const Json outcome = outcomeOfJob(evidence, "cat /proc/self/cgroup >\"$0\"");
        EXPECT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
        const std::string ranIn = std::filesystem::exists(evidence) ? testing::readTextFile(evidence) : "";
        return ranIn.find(process::kJobCgroupPrefix) != std::string::npos;
    };
    {
        const std::string evidence = home + "/serving";
        const Json outcome = outcomeOfJob(evidence, threadedEscape("3401"));
        ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
        ASSERT_EQ(std::filesystem::exists(evidence) ? testing::readTextFile(evidence) : "", "threaded\n")
            << "the job made no threaded cgroup";
        EXPECT_TRUE(testing::eventually([&] { return sleepers({"3401"}).empty(); }))
            << "the process in a threaded cgroup outlived its job's outcome";
        EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(threaded); }))
            << "the threaded cgroup outlived its job's outcome";
        EXPECT_TRUE(ranInAJobCgroup("after-serving")) << "a later job got no cgroup of its own";
    }
    {
        const std::string evidence = home + "/cut-off";
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        const Json queued = readJSONOrThrow(agent->ask(mcpRequest(
            "POST", "/v1/vault/secret-actions/run-bundles",
            countingRunBundle(evidence, threadedEscape("3402") + "; exec \"${0%/*}/own-sleep\" 3403"))));
        ASSERT_EQ(queued["authorized"], true) << queued;
        ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(evidence); }, testing::kServiceStartLimit));
        ASSERT_TRUE(testing::eventually([&] { return sleepers({"3403"}).size() == 1 && sleepers({"3402"}).size() == 1; }));
        const pid_t escaped = sleepers({"3402"})[0];
        EXPECT_TRUE(testing::readTextFile("/proc/" + std::to_string(escaped) + "/cgroup").ends_with("/threaded\n"));
        ASSERT_GT(testing::stopKeeperOf(sleepers({"3403"})[0]), 1);
        ASSERT_EQ(::kill(machine->servicePID(), SIGKILL), 0);
        ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }, testing::kServiceStartLimit));
        agent->finish();
    }
    machine->stopService();
    ASSERT_EQ(sleepers({"3402"}).size(), 1U) << "the threaded escape outlived the killed actuator";
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(machine->startService()) << machine->serviceErrors();
    EXPECT_TRUE(testing::eventually([&] { return sleepers({"3402", "3403"}).empty(); }, std::chrono::seconds(10)))
        << sleepers({"3402", "3403"}).size() << " processes of the cut-off job outlived the next start";
    const auto took = std::chrono::steady_clock::now() - started;
    // A start of this build takes a few seconds with nothing to end; four rounds of five seconds
    // each went to a threaded cgroup that could not be ended.
    EXPECT_LT(took, std::chrono::seconds(15)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_FALSE(std::filesystem::exists(threaded)) << "the threaded cgroup outlived the next start";
    EXPECT_TRUE(ranInAJobCgroup("after-start")) << "a job after the start got no cgroup of its own";
    EXPECT_EQ(machine->serviceJournal().find("jobs_run_without_cgroups"), std::string::npos) << machine->serviceJournal();
}

// Runs the unprivileged side's case `side` as the test user, in a cgroup beneath one delegated to
// that user (the service makes its own beside it).
void runSideAsTestUser(const std::string& side) {
    const passwd* user = ::getpwnam(kTestUser);
    ASSERT_NE(user, nullptr) << "the test user " << kTestUser << " is missing";
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    const testing::DelegatedCgroup delegated(uid, gid);
    const std::string sideCgroup = delegated.path() + "/side";
    ASSERT_EQ(::mkdir(sideCgroup.c_str(), 0755), 0);
    ASSERT_EQ(::chown(sideCgroup.c_str(), uid, gid), 0);
    ASSERT_EQ(::chown((sideCgroup + "/cgroup.procs").c_str(), uid, gid), 0);
    const std::string sideProcs = sideCgroup + "/cgroup.procs";
    // A cgroup of the user's that nobody gave a service, as a login's manager hands a terminal one.
    const std::string ownedCgroup = delegated.path() + "/terminal";
    ASSERT_EQ(::mkdir(ownedCgroup.c_str(), 0755), 0);
    ASSERT_EQ(::chown(ownedCgroup.c_str(), uid, gid), 0);
    ASSERT_EQ(::chown((ownedCgroup + "/cgroup.procs").c_str(), uid, gid), 0);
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
                                         "CORVANE_TEST_DELEGATED_CGROUP=" + delegated.path(),
                                         "CORVANE_TEST_OWNED_CGROUP=" + ownedCgroup};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=CutOffJobSide.DISABLED_" + side;
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), disabled.data(), nullptr};

    const pid_t sideProcess = ::fork();
    ASSERT_GE(sideProcess, 0);
    if (sideProcess == 0) {
        const int procs = ::open(sideProcs.c_str(), O_WRONLY | O_CLOEXEC);
        if (procs < 0 || ::write(procs, "0", 1) != 1) ::_exit(90);
        ::close(procs);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(91);
        ::execve(self.c_str(), argv, envp.data());
        ::_exit(92);
    }
    int status = 0;
    while (::waitpid(sideProcess, &status, 0) < 0 && errno == EINTR) {
    }
    std::filesystem::remove_all(pool);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged side failed (its output is above)";
}

TEST(CutOffJobCgroup, EveryEscapeOfAJobCutOffByAKillEndsAtTheNextStart) { runSideAsTestUser("EveryEscapeEndsAtTheNextStart"); }

TEST(CutOffJobCgroup, AFallbackToTheServicesOwnCgroupIsSaidOnceAndItsJobsStillEnd) {
    runSideAsTestUser("AFallbackToTheServicesOwnCgroupIsSaidOnceAndItsJobsStillEnd");
}

TEST(CutOffJobCgroup, AThreadedCgroupEndsAtTheJobsEndAndAtTheNextStart) {
    runSideAsTestUser("AThreadedCgroupEndsAtTheJobsEndAndAtTheNextStart");
}

TEST(CutOffJobCgroup, AServiceInACgroupNotGivenToItEndsNothingBesideIt) {
    runSideAsTestUser("AServiceInACgroupNotGivenToItEndsNothingBesideIt");
}

}  // namespace
}  // namespace corvane
