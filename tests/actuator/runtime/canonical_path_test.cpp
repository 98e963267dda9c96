/*
 * Exercises path checks from the bottom up: the text of an absolute path, real-path resolution,
 * the ownership walk from an anchor down to a root, and the later re-check of the snapshots that
 * walk returns. Refusals are compared as reason strings obtained through admissionRefusal, and an
 * accepted path has no reason. The OwnedChain tests each get a fresh chain of directories, so a
 * mode or owner changed in one does not reach another. The last tests ask whether an executable
 * and the directories above it belong to root alone, and parts of them depend on whether the run
 * itself is root's.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "actuator/runtime/canonical_path.hpp"
#include "actuator/runtime/path_snapshot.hpp"
#include "tests/actuator/runtime/admission_refusal.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

using testing::admissionRefusal;
using testing::currentOwner;
using testing::kNoCutoff;

TEST(AdmissionError, LogsTheReasonAndCarriesNoDetail) {
    // The capture has to exist before the error is made, because making the error is what writes
    // the log line.
    testing::LogCapture capture;
    CorvaneError error = requesterBrowserAdmissionError("extension_tree_mismatch");
    EXPECT_TRUE(error.is("CorvaneBrowserExtensionAdmission", 1));
    EXPECT_EQ(error.description(), "");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"stage=browser_not_admitted check=extension_tree_mismatch"});
}

TEST(CanonicalPath, TextualTest) {
    struct Case {
        std::string path;
        const char* reason;
    };
    // Only whole components count as traversal: ".hidden" and "b..c" contain dots and still pass.
    // The explicit length 6 keeps the NUL byte and the "c" behind it; without it the string would
    // end at "/a/b", which is an accepted path.
    const Case cases[] = {
        {"a/b", "path_not_canonical"},
        {"", "path_not_canonical"},
        {"/", "path_not_canonical"},
        {"/a/b/", "path_not_canonical"},
        {"/a//b", "path_not_canonical"},
        {std::string("/a/b\0c", 6), "path_not_canonical"},
        {"/a/./b", "path_traversal_component"},
        {"/a/../b", "path_traversal_component"},
        {"/a/b/..", "path_traversal_component"},
        {"/.", "path_traversal_component"},
        {"/a/b", ""},
        {"/a/.hidden/b..c", ""},
    };
    for (const Case& c : cases) {
        std::string result;
        EXPECT_EQ(admissionRefusal([&] { result = requesterCanonicalAbsolutePath(c.path); }), c.reason) << c.path;
        // An accepted path comes back exactly as given: the function judges the text and does not
        // repair it.
        if (std::string(c.reason).empty()) {
            EXPECT_EQ(result, c.path);
        }
    }
}

TEST(CanonicalPath, RealPathResolvesLinksAndIsAbsentForMissingPaths) {
    testing::TemporaryDirectory directory;
    testing::makeDirectory(directory.file("real"));
    // The target is relative, so it is resolved against the directory that holds the link.
    ASSERT_EQ(symlink("real", directory.file("link").c_str()), 0);
    EXPECT_EQ(requesterPOSIXRealPath(directory.file("link")), directory.file("real"));
    // Here ".." is resolved, whereas the textual check refuses it.
    EXPECT_EQ(requesterPOSIXRealPath(directory.file("real/../real")), directory.file("real"));
    EXPECT_EQ(requesterPOSIXRealPath(directory.file("missing")), std::nullopt);
}

// Holds a chain of three nested directories below a temporary one. The members are initialized in
// declaration order and each path is built from the one before, so reordering them would read a
// string that is not yet constructed.
class OwnedChain : public ::testing::Test {
protected:
    testing::TemporaryDirectory directory;
    std::string anchor = directory.file("support");
    std::string middle = anchor + "/Chrome Extension";
    std::string root = middle + "/chrome-mv3";
    void SetUp() override {
        testing::makeDirectory(anchor);
        testing::makeDirectory(middle);
        testing::makeDirectory(root);
    }
    // Gives the refusal reason for a walk with the current user as the expected owner. Tests that
    // need the snapshots or a different owner call the walk directly.
    std::string verify(const std::string& rootPath, const std::string& anchorPath, std::int64_t cutoff = kNoCutoff) {
        return admissionRefusal(
            [&] { requesterVerifyOwnedPathComponents(rootPath, anchorPath, currentOwner(), cutoff); });
    }
};

TEST_F(OwnedChain, SnapshotsRunFromTheAnchorToTheRoot) {
    auto snapshots = requesterVerifyOwnedPathComponents(root, anchor, currentOwner(), kNoCutoff);
    // Both ends are included: anchor, middle and root make three entries, with the anchor first.
    ASSERT_EQ(snapshots.size(), 3u);
    EXPECT_EQ(snapshots[0].path, anchor);
    EXPECT_EQ(snapshots[1].path, middle);
    EXPECT_EQ(snapshots[2].path, root);
    EXPECT_TRUE(S_ISDIR(snapshots[2].mode));

    // An anchor that is its own root is a valid chain of one entry.
    auto alone = requesterVerifyOwnedPathComponents(anchor, anchor, currentOwner(), kNoCutoff);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].path, anchor);
}

TEST_F(OwnedChain, Refusals) {
    testing::makeDirectory(directory.file("supportx"));
    ASSERT_EQ(symlink(root.c_str(), directory.file("linked-root").c_str()), 0);
    // The link and its target both lie below this anchor, so the refusal comes from the path being
    // a link and not from where it leads.
    EXPECT_EQ(verify(directory.file("linked-root"), directory.path()), "path_anchor_mismatch");
    // "supportx" begins with the anchor's text "support" but is its sibling. Comparing prefixes
    // without regard to the component boundary would let it through.
    EXPECT_EQ(verify(directory.file("supportx"), anchor), "path_anchor_mismatch");
    EXPECT_EQ(verify(anchor, root), "path_anchor_mismatch");
    EXPECT_EQ(verify(anchor + "/missing", anchor), "path_anchor_mismatch");
    EXPECT_EQ(verify(root + "/", anchor), "path_not_canonical");

    struct Case {
        const char* name;
        mode_t middleMode;
    };
    // 0770 sets the group's write bit and 0707 the write bit of others. 01777 shows that the
    // sticky bit does not excuse a directory that everyone can write.
    for (Case c : {Case{"group-writable", 0770}, Case{"other-writable", 0707}, Case{"sticky world-writable", 01777}}) {
        ASSERT_EQ(chmod(middle.c_str(), c.middleMode), 0);
        EXPECT_EQ(verify(root, anchor), "path_ownership_or_age_rejected") << c.name;
    }
    // A good mode again, so that the refusals below can come only from the cutoff or the owner.
    ASSERT_EQ(chmod(middle.c_str(), 0700), 0);

    struct stat info {};
    ASSERT_EQ(lstat(middle.c_str(), &info), 0);
    std::int64_t changed = *requesterPathMetadataEpochNanoseconds(info);
    // The cutoff lies one nanosecond before the middle directory's metadata time, which is enough
    // to make that directory too new.
    EXPECT_EQ(verify(root, anchor, changed - 1), "path_ownership_or_age_rejected");
    // Expecting the next user id tests an owner mismatch without having to change any file's
    // owner.
    EXPECT_EQ(admissionRefusal([&] { requesterVerifyOwnedPathComponents(root, anchor, currentOwner() + 1, kNoCutoff); }),
              "path_ownership_or_age_rejected");
}

TEST_F(OwnedChain, ParentOwnedByAnotherUserIsRefused) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "making a directory of another user needs root";
    // Only the middle directory changes hands; the anchor and the root still have the expected
    // owner, so checking just the two ends would miss this.
    ASSERT_EQ(chown(middle.c_str(), testing::kOtherUser, testing::kOtherUser), 0);
    EXPECT_EQ(verify(root, anchor), "path_ownership_or_age_rejected");
}

TEST_F(OwnedChain, SnapshotsAreReexamined) {
    auto snapshots = requesterVerifyOwnedPathComponents(root, anchor, currentOwner(), kNoCutoff);
    // With no snapshots there is nothing to find changed or too new, so even a cutoff of 0 is
    // accepted.
    EXPECT_EQ(admissionRefusal([] { requesterVerifyPathSnapshotsUnchanged({}, 0); }), "");
    EXPECT_EQ(admissionRefusal([&] { requesterVerifyPathSnapshotsUnchanged(snapshots, kNoCutoff); }), "");
    // Nothing on disk has changed here. The re-check applies the cutoff as well as the comparison,
    // and entry 1, the middle directory, is one nanosecond too new for it.
    std::int64_t before = snapshots[1].changedEpochNanoseconds - 1;
    EXPECT_EQ(admissionRefusal([&] { requesterVerifyPathSnapshotsUnchanged(snapshots, before); }),
              "path_changed_during_verification");

    ASSERT_EQ(chmod(middle.c_str(), 0500), 0);  // only the status change time and mode move
    EXPECT_EQ(admissionRefusal([&] { requesterVerifyPathSnapshotsUnchanged(snapshots, kNoCutoff); }),
              "path_changed_during_verification");

    // Taken after the mode change, so that it describes the chain as it now stands.
    auto fresh = requesterVerifyOwnedPathComponents(root, anchor, currentOwner(), kNoCutoff);
    // Removing an entry needs write permission on its parent, which mode 0500 withholds.
    ASSERT_EQ(chmod(middle.c_str(), 0700), 0);
    ASSERT_EQ(rmdir(root.c_str()), 0);
    // Only the root's snapshot is passed. The chmod and the rmdir also altered the middle
    // directory, whose snapshot would cause the same refusal and hide whether a vanished path is
    // noticed.
    EXPECT_EQ(admissionRefusal([&] { requesterVerifyPathSnapshotsUnchanged({fresh[2]}, kNoCutoff); }),
              "path_changed_during_verification");
}

TEST(PathSnapshot, MatchesComparesMetadataButNotThePath) {
    struct stat info {};
    info.st_dev = 1;
    info.st_ino = 2;
    info.st_mode = S_IFREG | 0600;
    info.st_uid = 3;
    info.st_size = 4;
    info.st_mtim = {5, 6};
    info.st_ctim = {7, 8};
    auto snapshot = RequesterPathSnapshot::fromStatus("/a", info);
    ASSERT_TRUE(snapshot);
    // 5 s and 6 ns become 5 * 1'000'000'000 + 6.
    EXPECT_EQ(snapshot->modifiedEpochNanoseconds, 5'000'000'006);
    EXPECT_EQ(snapshot->changedEpochNanoseconds, 7'000'000'008);
    // Of modification time 5 s and change time 7 s, the metadata time is the later one.
    EXPECT_EQ(requesterPathMetadataEpochNanoseconds(info), 7'000'000'008);
    auto elsewhere = RequesterPathSnapshot::fromStatus("/b", info);
    EXPECT_TRUE(snapshot->matches(*elsewhere));
    // A single nanosecond in the change time is enough to break the match.
    info.st_ctim.tv_nsec = 9;
    EXPECT_FALSE(snapshot->matches(info));

    // A time after 2262 cannot be held in nanoseconds: no snapshot, no metadata time.
    info.st_mtim.tv_sec = 9'300'000'000;
    // 9'300'000'000 s would be 9.3e18 ns, above the signed 64-bit limit of about 9.22e18. The
    // change time still fits, so one time out of range is enough to get no result.
    EXPECT_FALSE(RequesterPathSnapshot::fromStatus("/a", info));
    EXPECT_FALSE(requesterPathMetadataEpochNanoseconds(info));
}

// An installed program: the file and every directory above it owned by root, writable by nobody else.
TEST(InstalledByRoot, TheSystemsOwnProgramsAreAndTheUsersCopiesAreNot) {
    // /bin/sh is a symbolic link on many systems, so the resolved path is what gets judged.
    EXPECT_TRUE(requesterPathInstalledByRoot(*requesterPOSIXRealPath("/bin/sh")));
    EXPECT_FALSE(requesterPathInstalledByRoot("/usr/bin")) << "a directory is no executable";
    EXPECT_FALSE(requesterPathInstalledByRoot("usr/bin/env")) << "a relative path names nothing installed";
    // Files made by a root run belong to root and cannot stand for a user's copy.
    if (testing::runningAsRoot()) return;
    testing::TemporaryDirectory directory;
    const std::string copy = directory.file("chromium");
    testing::writeTextFile(copy, "#!/bin/sh\n", 0755);
    EXPECT_FALSE(requesterPathInstalledByRoot(*requesterPOSIXRealPath(copy)));
}

TEST(InstalledByRoot, ARootFileIsInstalledOnlyWhereNobodyElseCanWrite) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "making files of root needs root";
    // Below /run, whose chain up to "/" belongs to root alone.
    char pattern[] = "/run/corvane-installed-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array, and it holds the real path afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string directory = pattern;
    // mkdtemp creates the directory with mode 0700. Opening it to 0755 shows that reading and
    // searching by others is allowed and only writing counts.
    ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
    const std::string browser = directory + "/chromium";
    testing::writeTextFile(browser, "#!/bin/sh\n", 0755);
    EXPECT_TRUE(requesterPathInstalledByRoot(browser));

    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
    };
    // Each row breaks one condition, on the file or on its directory, and carries the step that
    // restores it.
    const std::vector<Case> cases{
        {"file writable by its group", [&] { chmod(browser.c_str(), 0775); }, [&] { chmod(browser.c_str(), 0755); }},
        {"file writable by others", [&] { chmod(browser.c_str(), 0757); }, [&] { chmod(browser.c_str(), 0755); }},
        {"file of another user", [&] { (void)chown(browser.c_str(), testing::kOtherUser, 0); },
         [&] { (void)chown(browser.c_str(), 0, 0); }},
        {"directory writable by its group", [&] { chmod(directory.c_str(), 0775); },
         [&] { chmod(directory.c_str(), 0755); }},
        {"directory of another user", [&] { (void)chown(directory.c_str(), testing::kOtherUser, 0); },
         [&] { (void)chown(directory.c_str(), 0, 0); }},
    };
    for (const Case& c : cases) {
        c.change();
        EXPECT_FALSE(requesterPathInstalledByRoot(browser)) << c.name;
        c.undo();
        // Acceptance after the undo ties the refusal to that one change and gives the next row a
        // good starting state.
        EXPECT_TRUE(requesterPathInstalledByRoot(browser)) << c.name;
    }
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace corvane
