/*
 * Exercises process pins against live children: a pin matches by start time and executable as well
 * as by pid. The cases pin a running child, then exec another program in it, alter the saved pin
 * value or let the child end, and expect the old pin to stop matching. Looking up the parent
 * likewise works only until the child ends.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process/pinned_process.hpp"
#include "platform/process/process_info.hpp"
#include "tests/support/exec_on_demand.hpp"
#include "tests/support/spawned_process.hpp"

namespace corvane::process {
namespace {

TEST(PinnedProcess, AProcessThatExecsAnotherProgramIsNotTheSameProcess) {
    testing::ExecOnDemand shell;
    std::optional<PinnedProcess> pinned = PinnedProcess::pin(shell.pid());
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(pinned->isStillSame());
    // Taken before the exec, so it keeps the old program's identity for the repin below to be
    // refused on.
    const ProcessPin before = pinned->pinValue();
    ASSERT_TRUE(shell.exec());
    // Same pid, same start time, still running: only the executable tells.
    EXPECT_FALSE(pinned->hasExited());
    EXPECT_EQ(readProcessStat(shell.pid())->startTimeNanoseconds, before.startTimeNanoseconds);
    EXPECT_FALSE(pinned->isStillSame());
    EXPECT_EQ(PinnedProcess::repin(before), std::nullopt);
    // A fresh pin records the program running now, so the pid itself is still pinnable.
    EXPECT_TRUE(PinnedProcess::pin(shell.pid()));
}

TEST(PinnedProcess, ARepinHoldsOnlyForTheSameProcessAndProgram) {
    testing::SpawnedProcess child("/bin/cat", {"cat"});
    const PinnedProcess pinned = PinnedProcess::pin(child.pid()).value();
    const ProcessPin pin = pinned.pinValue();
    EXPECT_TRUE(PinnedProcess::repin(pin));
    // Each copy differs from the good pin in one field while the child still runs, so that field
    // alone causes the refusal.
    ProcessPin otherStart = pin;
    otherStart.startTimeNanoseconds += 1;
    ProcessPin otherFile = pin;
    otherFile.executable.inode += 1;
    EXPECT_EQ(PinnedProcess::repin(otherStart), std::nullopt);
    EXPECT_EQ(PinnedProcess::repin(otherFile), std::nullopt);
    child.finish();
    EXPECT_EQ(PinnedProcess::repin(pin), std::nullopt);
    // Ended and reaped: its pid may already name another process, which is never the pinned one.
    EXPECT_FALSE(pinned.isStillSame());
}

TEST(PinnedProcess, TheParentIsPinnedWhileTheChildStillHasIt) {
    testing::SpawnedProcess child("/bin/cat", {"cat"});
    std::optional<PinnedProcess> pinned = PinnedProcess::pin(child.pid());
    ASSERT_TRUE(pinned);
    std::optional<PinnedProcess> parent = pinned->parent();
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->pid(), getpid());
    EXPECT_EQ(parent->executable(), executableIdentity(getpid()));
    // A child that ended has no parent to follow.
    child.finish();
    EXPECT_EQ(pinned->parent(), std::nullopt);
}

}  // namespace
}  // namespace corvane::process
