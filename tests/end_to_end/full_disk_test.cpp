// The file system holding the records fills up: a small tmpfs mounted over the records' directory
// of a real service, filled first by a job's own command while it runs (its outcome can then not be
// kept on disk), then by the test before the next job (whose record cannot be written). The mount
// needs root and the programs refuse it, so the test (as root) makes a mount namespace of its own,
// starts the service's side of the test in it as the unprivileged test user, and mounts the tmpfs
// there once that side has made its records' directory.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "actuator/browser_channel/delivery_job_records.hpp"
#include "platform/paths/paths.hpp"
#include "tests/end_to_end/main_job_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace corvane {
namespace {

using testing::MainJob;

// The user the unprivileged side runs as (scripts/test makes it).
constexpr const char* kUnprivilegedTestUser = "corvane-test";
// Where the unprivileged side says where to mount the tmpfs, and learns that it is mounted.
constexpr const char* kRequestVariable = "CORVANE_TEST_FULL_DISK_REQUEST";
// One page: the smallest tmpfs, which one record fills.
constexpr const char* kTmpfsOptions = "size=4k,nr_inodes=64,mode=0700";
// Long enough for the unprivileged side to enroll and start its service on a loaded machine.
constexpr auto kSideLimit = std::chrono::minutes(5);

// More than the page a record leaves free: a command printing this much has an outcome whose line
// needs a page of its own.
constexpr std::size_t kOutputBytes = 6000;

// Fills the file system at `directory` until it takes no more.
void fill(const std::string& directory) {
    const int fd = ::open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(512, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

// The unprivileged side: run only by the root test below, in its mount namespace.
class FullDiskSide : public MainJob {
protected:
    // The agent asks for the run bundle and waits for its outcome; the core's last answer.
    Json outcomeOf(const Json& body) {
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        const Json queued = readJSONOrThrow(agent->ask(mcpRequest("POST", "/v1/vault/secret-actions/run-bundles", body)));
        const std::string requestID = textField(memberOrNull(queued, "result"), "request_id");
        Json outcome;
        for (int wait = 0; wait < 6; ++wait) {
            outcome = readJSONOrThrow(agent->ask(mcpRequest("GET", "/v1/requests/" + requestID + "/wait", nullptr)));
            if (!outcome.contains("result") || outcome["result"].value("status", "") != "pending") break;
        }
        EXPECT_EQ(agent->finish(), 0);
        return outcome;
    }
    std::string lastJobID() {
        const Json acknowledgements = machine->core().control("GET", "/_dev/delivery-jobs")["acknowledgements"];
        return acknowledgements.empty() ? std::string() : textField(acknowledgements.back(), "job_id");
    }
};

TEST_F(FullDiskSide, DISABLED_AnOutcomeTheDiskCannotTakeIsDeliveredAndSaidAndAJobItCannotRecordIsRefused) {
    const char* request = std::getenv(kRequestVariable);
    ASSERT_NE(request, nullptr);
    enrolled();
    approvingAgents();
    const std::string records = requesterDeliveryJobRecordsDirectory();
    paths::ensureDirectory(records, 0700);
    testing::writeTextFile(std::string(request) + ".path", records);
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(std::string(request) + ".mounted"); },
                                    std::chrono::minutes(1)));

    // The command fills the records' file system, then prints more than a page: its record, noted
    // as started, has no room for the outcome. The outcome is delivered as it was, and a line says
    // it was kept only in memory.
    const std::string evidence = machine->home().path() + "/runs";
    Json filling = countingRunBundle(evidence);
    filling["command_descriptor"] = testing::simpleCommandDescriptor(
        {"/bin/sh", "-c",
         "cat /dev/zero >\"$1/filled-by-the-command\" 2>/dev/null; head -c " + std::to_string(kOutputBytes) +
             " /dev/zero | tr '\\0' x; echo run >>\"$0\"",
         evidence, records});
    Json outcome = outcomeOf(filling);
    ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
    EXPECT_EQ(outcome["result"]["result"]["status"], "inject_delivered") << outcome;
    EXPECT_EQ(outcome["result"]["result"]["details"]["command_output"]["stdout"], std::string(kOutputBytes, 'x'));
    EXPECT_EQ(testing::readTextFile(evidence), "run\n");
    EXPECT_NE(machine->serviceJournal().find("check=delivery_job_outcome_kept_in_memory job=" + lastJobID() +
                                             " error=NSPOSIXErrorDomain#28 (No space left on device)"),
              std::string::npos)
        << machine->serviceJournal();

    // The record went once the core had the outcome; filled again, the file system takes no record:
    // the next job is refused before it runs.
    ASSERT_NO_FATAL_FAILURE(fill(records));
    outcome = outcomeOf(countingRunBundle(evidence));
    ASSERT_EQ(outcome["result"].value("status", ""), "completed") << outcome;
    EXPECT_EQ(outcome["result"]["result"]["status"], "inject_failed") << outcome;
    EXPECT_EQ(outcome["result"]["result"]["details"]["failure_reason"],
              "not run: the job could not be recorded before it started: the disk is full");
    EXPECT_NE(machine->serviceJournal().find("check=delivery_job_not_recorded job=" + lastJobID() +
                                             " error=NSPOSIXErrorDomain#28 (No space left on device)"),
              std::string::npos)
        << machine->serviceJournal();
    EXPECT_EQ(testing::readTextFile(evidence), "run\n") << "the refused command never ran";
}

TEST(DeliveryJobRecordsOnAFullDisk, AnOutcomeTheDiskCannotTakeIsDeliveredAndSaidAndAJobItCannotRecordIsRefused) {
    const passwd* user = ::getpwnam(kUnprivilegedTestUser);
    ASSERT_NE(user, nullptr) << "the test user " << kUnprivilegedTestUser << " is missing";
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    // A pool of one temporary directory for the unprivileged side, in its user's home: private to
    // it, as scripts/test lays its pools out.
    std::string pool = std::string(user->pw_dir) + "/fd-XXXXXX";
    ASSERT_NE(::mkdtemp(pool.data()), nullptr);
    for (const std::string& directory : {pool + "/shared", pool + "/slot-1"}) ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    testing::writeTextFile(pool + "/slot-1/.claim", "");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(pool)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0);
    }
    ASSERT_EQ(::chown(pool.c_str(), uid, gid), 0);
    const std::string request = pool + "/request";

    const pid_t side = ::fork();
    ASSERT_GE(side, 0);
    if (side == 0) {
        // The namespace and its mount are this process's and its children's alone.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(90);
        const pid_t runner = ::fork();
        if (runner < 0) ::_exit(91);
        if (runner == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(92);
            const std::string self = std::filesystem::read_symlink("/proc/self/exe");
            const std::string data = std::getenv("CORVANE_TEST_DATA_DIR") ? std::getenv("CORVANE_TEST_DATA_DIR") : "";
            std::vector<std::string> environment{"PATH=" + std::string(std::getenv("PATH")), "HOME=" + std::string(user->pw_dir),
                                                 "LANG=C.UTF-8", "TMPDIR=" + pool + "/shared", "CORVANE_TEST_TMPDIR=" + pool,
                                                 "CORVANE_TEST_DATA_DIR=" + data, std::string(kRequestVariable) + "=" + request};
            for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
                if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
            }
            std::vector<char*> envp;
            for (auto& entry : environment) envp.push_back(entry.data());
            envp.push_back(nullptr);
            std::string filter =
                "--gtest_filter=FullDiskSide.DISABLED_AnOutcomeTheDiskCannotTakeIsDeliveredAndSaidAndAJobItCannotRecordIsRefused";
            std::string disabled = "--gtest_also_run_disabled_tests";
            char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), disabled.data(), nullptr};
            ::execve(self.c_str(), argv, envp.data());
            ::_exit(93);
        }
        // Mounts the tmpfs over the records' directory once the side has made it, and tells the side.
        const auto deadline = std::chrono::steady_clock::now() + kSideLimit;
        int status = 0;
        while (!std::filesystem::exists(request + ".path")) {
            if (::waitpid(runner, &status, WNOHANG) == runner) ::_exit(94);
            if (std::chrono::steady_clock::now() > deadline) ::_exit(95);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const std::string records = testing::readTextFile(request + ".path");
        const std::string options = std::string(kTmpfsOptions) + ",uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid);
        if (::mount("tmpfs", records.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) ::_exit(96);
        testing::writeTextFile(request + ".mounted", "");
        while (::waitpid(runner, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 97);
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
