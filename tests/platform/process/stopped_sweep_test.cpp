#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/system_log.hpp"
#include "platform/process/job_orphans.hpp"
#include "platform/process/process_info.hpp"
#include "platform/process/stopped_sweep.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::process {
namespace {

// A child of this process running sleep, ended and reaped when the object goes.
struct SleepingChild {
    SleepingChild() {
        pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~SleepingChild() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
};

char stateOf(pid_t pid) {
    const std::optional<ProcessStat> stat = readProcessStat(pid);
    return stat ? stat->state : '?';
}

// A process the sweep may stop but cannot signal (as root's is to the user's sweep of its cgroup)
// is taken for seen at its first look: the sweep ends after two passes instead of making all of
// them. Run as the unprivileged test user: init is such a process, and never signalled by root.
TEST(StoppedSweep, AProcessItCannotSignalIsSeenOnce) {
    ASSERT_NE(::geteuid(), 0U) << "run as an unprivileged user: as root this would stop init";
    int listings = 0;
    const auto any = [](pid_t) { return true; };
    EXPECT_EQ(stopFoundThenKill(
                  [&] {
                      ++listings;
                      return std::vector<pid_t>{1};
                  },
                  any, any),
              0U);
    EXPECT_EQ(listings, 2);
}

// A process a sweep stopped (here, one that belongs to it) is noted in the record before it is
// stopped; a process left stopped with its note (a service killed mid-sweep) is let go by the next
// keepStopRecord, and the record is emptied once no sweep runs.
TEST(StoppedSweep, WhatASweepStoppedIsNotedAndLetGoAtTheNextStart) {
    const testing::TemporaryDirectory directory;
    const std::string record = directory.file(std::string(kStopRecordFileName));
    EXPECT_EQ(keepStopRecord(record), 0U);
    const std::string header = testing::readTextFile(record);
    EXPECT_TRUE(header.starts_with("boot ")) << header;

    SleepingChild left;
    SleepingChild other;
    ASSERT_EQ(::kill(left.pid, SIGSTOP), 0);
    ASSERT_EQ(::kill(other.pid, SIGSTOP), 0);
    ASSERT_TRUE(testing::eventually([&] { return stateOf(left.pid) == 'T' && stateOf(other.pid) == 'T'; }));
    // As a killed run leaves it: the note of a process it stopped; the other one it never noted.
    // A line that is no note (the user's file) hides none after it.
    const std::optional<ProcessStat> stat = readProcessStat(left.pid);
    ASSERT_TRUE(stat);
    std::ofstream(record, std::ios::app) << "not a note\n-1 1\n" << left.pid << " " << stat->startTicks << "\n";
    EXPECT_EQ(keepStopRecord(record), 1U);
    EXPECT_TRUE(testing::eventually([&] { return stateOf(left.pid) != 'T'; }));
    EXPECT_EQ(stateOf(other.pid), 'T') << "a process the record does not name was let go";
    EXPECT_EQ(testing::readTextFile(record), header);

    // A sweep that stops and kills a process notes it, and empties the record when it ends.
    SleepingChild swept;
    int listings = 0;
    const auto any = [](pid_t) { return true; };
    EXPECT_EQ(stopFoundThenKill(
                  [&] {
                      if (++listings == 2) {
                          const std::string noted = testing::readTextFile(record);
                          EXPECT_NE(noted.find("\n" + std::to_string(swept.pid) + " "), std::string::npos) << noted;
                      }
                      return std::vector<pid_t>{swept.pid};
                  },
                  any, any),
              1U);
    EXPECT_EQ(testing::readTextFile(record), header);
}

// Processes their user stopped (Ctrl-Z) beside the ones a sweep ends stay stopped: whether a sweep
// first meets them in a later pass, where it stops what it has not seen before it looks, or among
// the newest processes it probes; the one that belongs is killed.
TEST(StoppedSweep, ProcessesTheirUserStoppedStayStopped) {
    for (const NewestProcesses newest : {NewestProcesses::listedOnly, NewestProcesses::probed}) {
        SCOPED_TRACE(newest == NewestProcesses::probed ? "probed" : "listed");
        SleepingChild victim;
        SleepingChild first;
        SleepingChild second;
        for (const pid_t pid : {first.pid, second.pid}) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        ASSERT_TRUE(testing::eventually([&] { return stateOf(first.pid) == 'T' && stateOf(second.pid) == 'T'; }));
        int listings = 0;
        const auto ours = [&](pid_t pid) { return pid == victim.pid || pid == first.pid || pid == second.pid; };
        EXPECT_EQ(stopFoundThenKill(
                      [&] {
                          // The stopped ones only from the second listing on: met where the sweep
                          // stops what it has not seen before it looks.
                          if (++listings == 1) return std::vector<pid_t>{victim.pid};
                          return std::vector<pid_t>{victim.pid, first.pid, second.pid};
                      },
                      ours, [&](pid_t pid) { return pid == victim.pid; }, newest),
                  1U);
        // A process set running would show 'S' (sleeping) at once.
        ::usleep(100 * 1000);
        EXPECT_EQ(stateOf(first.pid), 'T') << "a process its user had stopped was set running";
        EXPECT_EQ(stateOf(second.pid), 'T') << "a process its user had stopped was set running";
    }
}

// Sweeps running at once (two jobs ending together, or services of the same user) each stop a
// process that is no job's for the moment of a look, and each lets it go: one sweep's stop, pending
// on a process another sweep had stopped, must not read to either as the user's own. Many rounds,
// the sweeps released together, so their stops and looks interleave every way.
TEST(StoppedSweep, SweepsRunningAtOnceLeaveNothingStopped) {
    // Rounds and sweeps per round: enough that the interleaving that left a process stopped for
    // good came up in most runs before this was mended.
    constexpr int kRounds = 60;
    constexpr int kSweepsAtOnce = 4;
    SleepingChild bystander;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<SleepingChild>> victims;
        for (int i = 0; i < kSweepsAtOnce; ++i) victims.push_back(std::make_unique<SleepingChild>());
        std::latch start(kSweepsAtOnce);
        std::vector<std::thread> sweeps;
        for (int i = 0; i < kSweepsAtOnce; ++i) {
            sweeps.emplace_back([&, victim = victims[static_cast<std::size_t>(i)]->pid] {
                int listings = 0;
                start.arrive_and_wait();
                // The bystander from the second listing on, where a sweep stops what it has not
                // seen before it looks.
                stopFoundThenKill(
                    [&] {
                        if (++listings == 1) return std::vector<pid_t>{victim};
                        return std::vector<pid_t>{victim, bystander.pid};
                    },
                    [](pid_t) { return true; }, [victim](pid_t pid) { return pid == victim; });
            });
        }
        for (std::thread& sweep : sweeps) sweep.join();
        ASSERT_TRUE(testing::eventually([&] { return stateOf(bystander.pid) != 'T'; }))
            << "round " << round << ": the sweeps left a process that is no job's stopped for good";
    }
}

// More processes than the sweep's caller may hold descriptors for (a loop's zombies by the
// thousand, or a busy machine): the sweep still pins, stops and kills the one that belongs, listed
// last, and holds no more descriptors when it ends than before.
TEST(StoppedSweep, MoreProcessesThanDescriptorsStillEndTheOneThatBelongs) {
    // Zombies beyond the descriptors left under the lowered limit, and beyond the pinning budget.
    constexpr int kZombies = 400;
    constexpr rlim_t kDescriptorsLeft = 200;
    static_assert(kZombies > static_cast<int>(kDescriptorsLeft) && kDescriptorsLeft > kPinnedSeenLimit + kPinnedStoppedLimit);
    SleepingChild member;
    std::vector<pid_t> zombies;
    for (int i = 0; i < kZombies; ++i) {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ASSERT_GT(child, 0);
        zombies.push_back(child);
    }
    struct Reaped {
        const std::vector<pid_t>& children;
        ~Reaped() {
            for (const pid_t child : children) ::waitpid(child, nullptr, 0);
        }
    } reaped{zombies};
    ASSERT_TRUE(testing::eventually([&] { return stateOf(zombies.back()) == 'Z'; }));
    const auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
    };
    rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const auto opened = openDescriptors();
    rlimit lowered = before;
    lowered.rlim_cur = static_cast<rlim_t>(opened) + kDescriptorsLeft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // The zombies first, the one that belongs last (the oldest, looked at last).
    std::vector<pid_t> listed(zombies.rbegin(), zombies.rend());
    listed.push_back(member.pid);
    const std::size_t killed = stopFoundThenKill([&] { return listed; }, [](pid_t) { return true; },
                                                 [&](pid_t pid) { return pid == member.pid; });
    const auto openedAfter = openDescriptors();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(killed, 1U) << "the process that belongs was not ended";
    EXPECT_TRUE(testing::eventually([&] { return stateOf(member.pid) == 'Z'; }));
    EXPECT_EQ(openedAfter, opened);
}

// A stop record that is no regular file of the service's alone (a named pipe, a directory, a
// symbolic link to a file of the user's, a second name of another file) is refused and named in a
// line; the file behind a link keeps its bytes.
TEST(StoppedSweep, AStopRecordThatIsNoRegularFileOfItsOwnIsRefusedAndNamed) {
    std::vector<std::string> lines;
    log::setLogSinkForTesting([&](const log::LogRecord& record) { lines.push_back(record.message); });
    struct Back {
        ~Back() { log::setLogSinkForTesting({}); }
    } back;
    struct Case {
        const char* name;
        std::function<void(const std::string& record, const std::string& other)> make;
        const char* found;
    };
    const std::vector<Case> cases{
        {"fifo", [](const std::string& record, const std::string&) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, "fifo"},
        {"directory", [](const std::string& record, const std::string&) { ASSERT_EQ(::mkdir(record.c_str(), 0700), 0); },
         "directory"},
        {"symbolic link",
         [](const std::string& record, const std::string& other) { ASSERT_EQ(::symlink(other.c_str(), record.c_str()), 0); },
         "symbolic_link"},
        {"hard link",
         [](const std::string& record, const std::string& other) { ASSERT_EQ(::link(other.c_str(), record.c_str()), 0); },
         "file_with_2_links"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const testing::TemporaryDirectory directory;
        const std::string record = directory.file(std::string(kStopRecordFileName));
        const std::string other = directory.file("the-users-file");
        testing::writeTextFile(other, "the user's own bytes\n");
        each.make(record, other);
        lines.clear();
        EXPECT_EQ(keepStopRecord(record), 0U);
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0], "stop_record_refused path=" + record + " found=" + each.found);
        EXPECT_EQ(testing::readTextFile(other), "the user's own bytes\n");
    }
}

// While a keeper is being spawned (its pid not known yet), only a child of this process may be it:
// a sweep at another job's end still takes any other process for what it is.
TEST(StoppedSweep, WhileAKeeperStartsOnlyAChildMayBeIt) {
    SleepingChild child;
    const job_orphans::KeeperSpawn spawning;
    EXPECT_TRUE(job_orphans::mayBeKeeper(child.pid));
    EXPECT_FALSE(job_orphans::mayBeKeeper(1));
}

}  // namespace
}  // namespace corvane::process
