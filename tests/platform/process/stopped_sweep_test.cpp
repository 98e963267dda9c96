#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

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
    const std::optional<ProcessStat> stat = readProcessStat(left.pid);
    ASSERT_TRUE(stat);
    std::ofstream(record, std::ios::app) << left.pid << " " << stat->startTicks << "\n";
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
