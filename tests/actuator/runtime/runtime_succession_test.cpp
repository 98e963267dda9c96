/*
 * Covers the rules for moving from a running runtime build to its successor: the names and error
 * codes of refusals and outcomes, the channel and sequence policy, and the choice of the candidate
 * directory. The policy tests need only two measurements in memory, while the directory tests lay
 * out a small tree with a running build, a candidate beside it and several paths that must be
 * refused. Refusals are compared as text made of the error domain, a # and the code.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "actuator/runtime/runtime_succession.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownError;

// Code 2 is candidatePathRefused, the third entry in the refusal list below when counting from
// zero.
const std::string kPathRefused = "CorvaneRequesterRuntimeRebind#2";

TEST(RuntimeRebindVocabulary, RawValuesRoundTripExactly) {
    const std::vector<std::pair<RequesterRuntimeRebindRefusal, std::string>> refusals{
        {RequesterRuntimeRebindRefusal::incumbentNotPinned, "runtime_rebind_incumbent_not_pinned"},
        {RequesterRuntimeRebindRefusal::setupInProgress, "runtime_rebind_setup_in_progress"},
        {RequesterRuntimeRebindRefusal::candidatePathRefused, "runtime_rebind_candidate_path_refused"},
        {RequesterRuntimeRebindRefusal::candidateUnverified, "runtime_rebind_candidate_unverified"},
        {RequesterRuntimeRebindRefusal::channelDowngradeRefused, "runtime_rebind_channel_downgrade_refused"},
        {RequesterRuntimeRebindRefusal::releaseRollbackRefused, "runtime_rebind_release_rollback_refused"},
        {RequesterRuntimeRebindRefusal::recordConflict, "runtime_rebind_record_conflict"},
        {RequesterRuntimeRebindRefusal::recordWriteFailed, "runtime_rebind_record_write_failed"},
    };
    // Each refusal goes through both conversions, to text and back and to an error and back, so a
    // new enumerator has to be added to all four functions and to this list.
    for (const auto& [refusal, raw] : refusals) {
        EXPECT_EQ(rawValue(refusal), raw);
        EXPECT_EQ(rebindRefusalFromRawValue(raw), refusal);
        EXPECT_EQ(runtimeRebindRefusal(runtimeRebindError(refusal)), refusal);
        EXPECT_EQ(runtimeRebindError(refusal).description(), raw);
    }
    const std::vector<std::pair<RequesterRuntimeRebindOutcome, std::string>> outcomes{
        {RequesterRuntimeRebindOutcome::rebound, "rebound"},
        {RequesterRuntimeRebindOutcome::alreadyCurrent, "already_current"},
        {RequesterRuntimeRebindOutcome::notEnrolled, "not_enrolled"},
    };
    for (const auto& [outcome, raw] : outcomes) {
        EXPECT_EQ(rawValue(outcome), raw);
        EXPECT_EQ(rebindOutcomeFromRawValue(raw), outcome);
    }
    // Every text is offered to both parsers. Matching is exact: letter case, a trailing space or
    // newline and the enumerator's own spelling are not tolerated.
    for (std::string other : {"Rebound", "REBOUND", "rebound ", "", "Runtime_rebind_record_conflict",
                              "runtime_rebind_record_conflict\n", "alreadyCurrent"}) {
        EXPECT_FALSE(rebindOutcomeFromRawValue(other)) << other;
        EXPECT_FALSE(rebindRefusalFromRawValue(other)) << other;
    }
    // The refusals listed above take the codes 0 to 7, so 8 is the first code without a meaning.
    EXPECT_FALSE(runtimeRebindRefusal(CorvaneError("CorvaneRequesterRuntimeRebind", 8)));
    // Code 2 is a valid refusal in the rebind domain, but the domain here is another one, so both
    // parts of the error have to match.
    EXPECT_FALSE(runtimeRebindRefusal(CorvaneError("CorvaneRequesterLifecycle", 2)));
}

TEST(RuntimeSuccessionPolicy, ChannelAndReleaseTransitions) {
    // Only the channel and the sequence are set, so the verdicts below cannot depend on digests.
    auto build = [](std::string channel, std::int64_t sequence) {
        RequesterMeasuredRuntime measured;
        measured.channel = std::move(channel);
        measured.releaseSequence = sequence;
        return measured;
    };
    struct Case {
        RequesterMeasuredRuntime incumbent;
        RequesterMeasuredRuntime candidate;
        std::string expected;
    };
    const std::string unverified = "CorvaneRequesterRuntimeRebind#3";
    const std::string downgrade = "CorvaneRequesterRuntimeRebind#4";
    const std::string rollback = "CorvaneRequesterRuntimeRebind#5";
    // Leaving development is allowed whatever the sequences are, even from 9 down to 1. Going from
    // release to development is refused whatever the sequence, and release to release needs a
    // strictly higher one: from 5, both 5 and 4 are rollbacks and 6 passes. A channel other than
    // the two exact names is unverified on either side, and those rows use rising sequences so
    // that a rollback cannot be the cause.
    std::vector<Case> cases{
        {build("development", 0), build("development", 0), ""},
        {build("development", 9), build("development", 1), ""},
        {build("development", 0), build("release", 1), ""},
        {build("release", 5), build("development", 0), downgrade},
        {build("release", 5), build("development", 9), downgrade},
        {build("release", 5), build("release", 5), rollback},
        {build("release", 5), build("release", 4), rollback},
        {build("release", 5), build("release", 6), ""},
        {build("Release", 1), build("release", 2), unverified},
        {build("release", 1), build("staging", 2), unverified},
        {build("", 1), build("release", 2), unverified},
        {build("development", 0), build("", 2), unverified},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrownError([&] { requesterVerifyRuntimeSuccessionPolicy(c.incumbent, c.candidate); }), c.expected)
            << c.incumbent.channel << " " << c.incumbent.releaseSequence << " -> " << c.candidate.channel << " "
            << c.candidate.releaseSequence;
    }
}

class SuccessorDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        builds_ = root_.path() + "/builds";
        running_ = builds_ + "/running";
        // The order matters because mkdir creates one level at a time: each parent stands before
        // its children.
        for (const std::string& directory : {builds_, running_, builds_ + "/candidate", builds_ + "/candidate/nested",
                                             root_.path() + "/elsewhere"}) {
            ASSERT_EQ(mkdir(directory.c_str(), 0700), 0) << directory;
        }
        testing::writeTextFile(builds_ + "/plain-file", "x");
        // The target is relative and is resolved from the directory that holds the link, so it
        // leads to builds_/candidate.
        ASSERT_EQ(symlink("candidate", (builds_ + "/linked").c_str()), 0);
        ASSERT_EQ(symlink(builds_.c_str(), (root_.path() + "/builds-link").c_str()), 0);
    }
    // The actuator file is never created. The resolver still accepts candidates, so it needs only
    // the location that this path gives.
    std::string resolve(const std::string& candidate) {
        return requesterResolvedSuccessorBuildDirectory(candidate, running_ + "/corvane-requester-actuator");
    }

    testing::TemporaryDirectory root_;
    std::string builds_;
    std::string running_;
};

TEST_F(SuccessorDirectory, SiblingsOfTheRunningBuildPass) {
    EXPECT_EQ(resolve(builds_ + "/candidate"), builds_ + "/candidate");
    // A dot component, a trailing slash and a nested/.. are accepted, and the result is the plain
    // path. Callers should go on with the returned path and not with their input.
    EXPECT_EQ(resolve(builds_ + "/./candidate/"), builds_ + "/candidate");
    EXPECT_EQ(resolve(builds_ + "/candidate/nested/.."), builds_ + "/candidate");
    // The running build's own directory is accepted as a candidate too.
    EXPECT_EQ(resolve(running_), running_);
}

TEST_F(SuccessorDirectory, EverythingElseIsRefusedAsACandidatePath) {
    // Both links lead to a directory that passes under its real name, so it is the link that is
    // refused, whether it is the last component or an earlier one. The last entry resolves to
    // builds_ itself, which is the parent of the builds and not one of them.
    std::vector<std::string> refused{
        "",
        builds_ + "/plain-file",
        builds_ + "/linked",
        root_.path() + "/builds-link/candidate",
        builds_ + "/candidate/nested",
        root_.path() + "/elsewhere",
        builds_ + "/missing",
        builds_,
        builds_ + "/candidate/..",
    };
    for (const std::string& path : refused) EXPECT_EQ(thrownError([&] { resolve(path); }), kPathRefused) << path;
    // The candidate is a good one here. Without an actuator path there is no running build to be a
    // sibling of, and the same refusal is given.
    EXPECT_EQ(thrownError([&] { requesterResolvedSuccessorBuildDirectory(builds_ + "/candidate", ""); }), kPathRefused);
}

TEST_F(SuccessorDirectory, ADirectoryOfAnotherUserIsRefused) {
    // Only root may give a directory away, so an ordinary run skips this check. The same candidate
    // passes in the sibling test, which leaves the owner as the only difference.
    if (geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    ASSERT_EQ(chown((builds_ + "/candidate").c_str(), 65534, 65534), 0);
    EXPECT_EQ(thrownError([&] { resolve(builds_ + "/candidate"); }), kPathRefused);
}

}  // namespace
}  // namespace corvane
