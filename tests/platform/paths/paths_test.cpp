/*
 * Tests how directories are judged, created and opened, and how paths are resolved. One test puts
 * different things at the same path and requires ensureDirectory, examineDirectory and
 * openExaminedDirectory to agree about each, with modes left as they were. Another creates nested
 * directories under a strict umask. The last builds a tree of links, loops and a closed directory
 * and holds realPath to the C library's realpath for each path.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/corvane_error.hpp"
#include "platform/paths/paths.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::paths {
namespace {

using testing::TemporaryDirectory;
using testing::writeTextFile;

// The user that owns nothing of ours on a Debian system.
constexpr uid_t kOtherUser = 65534;

struct stat fstatOf(int fd) {
    struct stat status {};
    EXPECT_EQ(fstat(fd, &status), 0);
    return status;
}

// Uses lstat so that a link is described itself, not what it points to; the link case needs this
// to show that the link is still in place with its own mode.
struct stat lstatOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

TEST(EnsureDirectory, AnExistingDirectoryIsUsedOnlyWhenPrivateAndIsNeverChanged) {
    struct Case {
        const char* name;
        // Puts something at the path; returns the mode it must still have afterwards.
        std::function<mode_t(const std::string& path, const std::string& elsewhere)> make;
        bool accepted;
        // Giving a directory to another user takes privilege, so a case that sets this is skipped
        // unless the test runs as root.
        bool needsRoot = false;
    };
    auto directory = [](mode_t mode) {
        return [mode](const std::string& path, const std::string&) {
            EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
            // mkdir's mode is reduced by the umask, while chmod sets the exact bits. Under a umask
            // of 022, mkdir alone would turn 0770 into 0750 and the group-writable case would test
            // nothing.
            EXPECT_EQ(chmod(path.c_str(), mode), 0);
            return mode;
        };
    };
    const Case cases[] = {
        {"private directory", directory(0700), true},
        {"readable by others, writable by the owner only", directory(0755), true},
        {"searchable only", directory(0100), true},
        {"group may write", directory(0770), false},
        {"others may write", directory(0703), false},
        {"sticky and open to all", directory(01777), false},
        {"link to a private directory",
         [](const std::string& path, const std::string& elsewhere) {
             EXPECT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
             // The link's own mode is read back instead of assumed, since it is the system that
             // chooses it.
             return lstatOf(path).st_mode & 07777;
         },
         false},
        {"regular file",
         [](const std::string& path, const std::string&) {
             writeTextFile(path, "x", 0600);
             return mode_t{0600};
         },
         false},
        {"another user's private directory",
         [](const std::string& path, const std::string&) {
             EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
             EXPECT_EQ(chmod(path.c_str(), 0700), 0);
             // The mode is the same 0700 as in the accepted first case, so the owner is the only
             // ground for refusal.
             EXPECT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0);
             return mode_t{0700};
         },
         false, true},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && geteuid() != 0) continue;
        // A fresh root for each case lets all of them use the same two names without meeting what
        // an earlier case left.
        TemporaryDirectory root;
        std::string elsewhere = root.file("elsewhere");
        ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
        std::string path = root.file("Corvane");
        mode_t kept = c.make(path, elsewhere);
        bool accepted = true;
        try {
            // The 0700 asked for must not be applied to what already exists: the 0755 case is
            // accepted and must still read 0755 below.
            ensureDirectory(path, 0700);
        } catch (const CorvaneError& error) {
            EXPECT_TRUE(error.is("CorvanePaths", 1)) << c.name << ": " << error.what();
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.name;
        // Things that are refused count as untrusted, not absent, even when they are a link or a
        // regular file.
        EXPECT_EQ(examineDirectory(path), c.accepted ? DirectoryTrust::trusted : DirectoryTrust::untrusted) << c.name;
        // Through a descriptor the judgement is the same, and the descriptor reaches what it judged.
        ExaminedDirectory examined = openExaminedDirectory(AT_FDCWD, path);
        EXPECT_EQ(examined.trust, examineDirectory(path)) << c.name;
        // A descriptor comes back only for a trusted directory. That includes mode 0100, which an
        // ordinary owner may search but not open for reading.
        EXPECT_EQ(examined.fd.valid(), c.accepted) << c.name;
        if (examined.fd.valid()) {
            EXPECT_EQ(fstatOf(examined.fd.get()).st_ino, lstatOf(path).st_ino) << c.name;
        }
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky, so 01777 is compared whole.
        EXPECT_EQ(lstatOf(path).st_mode & 07777, kept) << c.name;
        EXPECT_EQ(lstatOf(elsewhere).st_mode & 07777, 0700u) << c.name;
        // Nothing was made through a link either.
        EXPECT_EQ(examineDirectory(elsewhere + "/Corvane"), DirectoryTrust::absent) << c.name;
        EXPECT_EQ(openExaminedDirectory(AT_FDCWD, elsewhere + "/Corvane").trust, DirectoryTrust::absent) << c.name;
    }
}

TEST(EnsureDirectory, WhatItMakesGetsTheModeAskedForWhateverTheUmask) {
    TemporaryDirectory root;
    // A mode of 0755 passed through this umask would become 0700, so finding 0755 at the end shows
    // that the umask did not decide it. The umask belongs to the whole process and is put back
    // before the checks.
    mode_t previous = umask(0077);
    std::string path = root.file("share/Corvane/run");
    ensureDirectory(path, 0755);
    ensureDirectory(path, 0700);
    umask(previous);
    // The missing parents come out as 0700; the 0755 asked for reaches the last component alone.
    EXPECT_EQ(lstatOf(root.file("share")).st_mode & 07777, 0700u);
    EXPECT_EQ(lstatOf(root.file("share/Corvane")).st_mode & 07777, 0700u);
    // Made with 0755; the second call finds it trusted and leaves it.
    EXPECT_EQ(lstatOf(path).st_mode & 07777, 0755u);
    EXPECT_EQ(examineDirectory(path), DirectoryTrust::trusted);
    EXPECT_EQ(examineDirectory(path + "/"), DirectoryTrust::trusted);
}

// The kernel's name for a path is realpath's answer, for every kind of path and every way of
// failing.
TEST(RealPath, AnswersAsRealpathDoes) {
    testing::TemporaryDirectory directory;
    const std::string base = directory.path();
    ASSERT_EQ(mkdir((base + "/real").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "/real/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "/closed").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "/closed/inner").c_str(), 0700), 0);
    ::close(::open((base + "/real/sub/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
             {"link", "real"}, {"chain", "link/sub"}, {"up", "real/sub/../sub"}, {"absolute", base + "/real/sub/file"},
             {"dangling", "nowhere"}, {"loop-a", "loop-b"}, {"loop-b", "loop-a"}}) {
        // symlink stores its target without looking it up, so dangling and looping links can be
        // made in any order. A relative target starts from the link's own directory: chain leads
        // to link/sub, and so to real/sub.
        ASSERT_EQ(symlink(target.c_str(), (base + "/" + name).c_str()), 0);
    }
    // An ordinary user can no longer pass through this directory, so closed/inner fails to
    // resolve; root still gets through. The expected value comes from realpath under the same
    // user, so the test holds for both.
    ASSERT_EQ(chmod((base + "/closed").c_str(), 0), 0);
    // In link/../real/./sub the link is followed before the "..", which leads from real back to
    // base and gives real/sub. The explicit length 8 keeps the zero byte and the "/x" after it in
    // the string. The name of 300 letters is longer than the usual limit of 255.
    const std::vector<std::string> cases{
        "/", ".", base, base + "/real", base + "/real/", base + "/link", base + "/link/sub/file", base + "/chain",
        base + "/up/file", base + "/absolute", base + "/link/../real/./sub", base + "/dangling", base + "/loop-a",
        base + "/missing", base + "/real/sub/file/", base + "/closed/inner", base + std::string("/real\0/x", 8),
        base + "/" + std::string(300, 'n')};
    for (const std::string& path : cases) {
        std::optional<std::string> expected;
        // A C string ends at its first zero byte, so realpath would answer for base/real instead
        // of the whole path. Such a path is expected to have no answer.
        if (path.find('\0') == std::string::npos) {
            if (char* resolved = ::realpath(path.c_str(), nullptr)) {
                expected = resolved;
                // Given a null buffer, realpath allocates its result, which the caller must free
                // once it is copied.
                std::free(resolved);
            }
        }
        EXPECT_EQ(realPath(path), expected) << path;
    }
    // Gives the permissions back so that an ordinary user can reach and remove closed/inner again.
    // The loop above uses EXPECT, so a mismatch there does not skip this step.
    ASSERT_EQ(chmod((base + "/closed").c_str(), 0700), 0);
}

}  // namespace
}  // namespace corvane::paths
