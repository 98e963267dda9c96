/*
 * Exercises reading a file so that the bytes returned belong to one unchanged version of it. The
 * reader opens the path, checks the metadata, reads, and then checks again that file and path are
 * still what was opened; a hook between opening and the end of the read lets the tests interfere
 * there. Refusals are compared by reason code, with an empty string for success. The later tests
 * apply the same checks to hashing, to digests remembered between readings, and to signed files
 * whose digest and signature come from one reading.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>

#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/stable_file_read.hpp"
#include "tests/actuator/runtime/admission_refusal.hpp"
#include "tests/support/remembered_digests.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_pki.hpp"

namespace corvane {
namespace {

using testing::admissionRefusal;
using testing::currentOwner;
using testing::kNoCutoff;

// A file's modification time set ahead of the present, so that it (not the status change time
// the kernel sets to now) is the file's metadata time and a test can place it exactly.
std::int64_t placeModificationTimeAhead(const std::string& path) {
    // UTIME_OMIT leaves the access time alone. The modification time lies past 2038 and has a
    // nanosecond part, so the file system holding the temporary directory must store both exactly,
    // or the one-nanosecond cutoff cases fail.
    struct timespec times[2] = {{0, UTIME_OMIT}, {4'000'000'000, 123'456'789}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    // The sum, about 4.0e18, still fits a signed 64-bit integer, whose limit is about 9.2e18.
    return 4'000'000'000LL * 1'000'000'000LL + 123'456'789;
}

class StableRead : public ::testing::Test {
protected:
    testing::TemporaryDirectory directory;
    // Initialised from directory, so it must stay declared after it.
    std::string path = directory.file("component.bin");
    // Gives only the reason code and drops the bytes. The defaults accept up to 16 bytes and
    // reject group or other write permission.
    std::string read(std::int64_t cutoff = kNoCutoff, std::int64_t cap = 16, std::uint16_t bits = 0022,
                     const RequesterExtensionVerificationHooks& hooks = {}) {
        return admissionRefusal([&] {
            requesterReadStableRegularFile(path, "component.bin", currentOwner(), cutoff, cap, bits, hooks);
        });
    }
};

TEST_F(StableRead, ReturnsTheBytesAndTheSnapshotTakenAtOpen) {
    testing::writeTextFile(path, "sixteen bytes ok", 0600);
    // The text is exactly 16 bytes long, so this read also sits right at the cap.
    RequesterStableFile file = requesterReadStableRegularFile(path, "component.bin", currentOwner(), kNoCutoff, 16);
    EXPECT_EQ(textOf(file.data), "sixteen bytes ok");
    EXPECT_EQ(file.snapshot.path, path);
    EXPECT_EQ(file.snapshot.size, 16);
    // The mode in the snapshot includes the file type bits, not just the permissions.
    EXPECT_EQ(file.snapshot.mode, S_IFREG | 0600);
    EXPECT_EQ(file.snapshot.owner, currentOwner());

    // An empty file is a valid one: it gives no bytes and no refusal.
    testing::writeTextFile(path, "", 0600);
    EXPECT_TRUE(requesterReadStableRegularFile(path, "component.bin", currentOwner(), kNoCutoff).data.empty());
}

TEST_F(StableRead, ReasonCodes) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<std::string()> act;
        const char* reason;
    };
    const std::string other = directory.file("other.bin");
    auto defaultRead = [this] { return read(); };
    // The rejected permission bits work as a mask: 0664 & 0022 leaves 0020 and is refused, 0664 &
    // 0002 leaves nothing and passes, and 0606 & 0022 leaves 0002 and is refused. The cap is
    // inclusive, so 16 bytes pass and 17 do not. The cutoff is inclusive as well, so a time equal
    // to it passes and one nanosecond later is refused.
    std::vector<Case> cases = {
        {"symbolic link at the path",
         [&] { testing::writeTextFile(other, "x"); ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0); },
         defaultRead, "file_open_failed"},
        {"missing file", [] {}, defaultRead, "file_open_failed"},
        {"a directory", [&] { testing::makeDirectory(path); }, defaultRead, "file_metadata_rejected"},
        {"group-writable 0664", [&] { testing::writeTextFile(path, "x", 0664); }, defaultRead,
         "file_metadata_rejected"},
        {"0664 with only other-write rejected", [&] { testing::writeTextFile(path, "x", 0664); },
         [this] { return read(kNoCutoff, 16, 0002); }, ""},
        {"other-writable 0606", [&] { testing::writeTextFile(path, "x", 0606); }, defaultRead,
         "file_metadata_rejected"},
        {"size exactly at the cap", [&] { testing::writeTextFile(path, std::string(16, 'a')); }, defaultRead, ""},
        {"one byte over the cap", [&] { testing::writeTextFile(path, std::string(17, 'a')); }, defaultRead,
         "file_metadata_rejected"},
        {"wrong expected owner", [&] { testing::writeTextFile(path, "x"); },
         [this] {
             return admissionRefusal([&] {
                 requesterReadStableRegularFile(path, "c", currentOwner() + 1, kNoCutoff);
             });
         },
         "file_metadata_rejected"},
        {"modification time equal to the cutoff",
         [&] { testing::writeTextFile(path, "x"); },
         [&] { return read(placeModificationTimeAhead(path)); }, ""},
        {"modification time one nanosecond after the cutoff",
         [&] { testing::writeTextFile(path, "x"); },
         [&] { return read(placeModificationTimeAhead(path) - 1); }, "file_newer_than_cutoff"},
        {"the time reason wins over a wrong owner",
         [&] { testing::writeTextFile(path, "x"); },
         [&] {
             // Both the time and the owner are wrong here, so the reason shows which check comes
             // first. Swapping the two checks would change the code that is reported.
             std::int64_t cutoff = placeModificationTimeAhead(path) - 1;
             return admissionRefusal([&] {
                 requesterReadStableRegularFile(path, "c", currentOwner() + 1, cutoff);
             });
         },
         "file_newer_than_cutoff"},
        {"not a canonical path", [] {},
         [this] {
             // Nothing exists at the path in this case, yet the reason is not file_open_failed:
             // the spelling of the path is judged before any open.
             return admissionRefusal([&] {
                 requesterReadStableRegularFile(directory.path() + "/./component.bin", "c", currentOwner(), kNoCutoff);
             });
         },
         "path_traversal_component"},
    };
    for (const Case& c : cases) {
        // The earlier case may have left a file, a link or a directory. unlink removes the first
        // two and rmdir the third, and the calls that do not apply fail without effect, so their
        // results are ignored.
        unlink(path.c_str());
        rmdir(path.c_str());
        unlink(other.c_str());
        c.arrange();
        EXPECT_EQ(c.act(), c.reason) << c.name;
    }
}

TEST_F(StableRead, ChangesBetweenOpenAndTheEndOfTheReadAreCaught) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        const char* reason;
    };
    // The file starts with 10 bytes. Growing to 12 stays within the cap of 16 and counts as a
    // change, while 17 is reported as too large. The renamed file holds the same bytes, so
    // comparing content or size would miss it. Mode 0400 would pass the permission mask, so it is
    // refused only because it differs from the mode at open.
    std::vector<Case> cases = {
        {"truncated", [&](const std::string&) { ASSERT_EQ(truncate(path.c_str(), 3), 0); }, "file_changed_during_read"},
        {"appended within the cap", [&](const std::string&) { testing::writeTextFile(path, "0123456789AB"); },
         "file_changed_during_read"},
        {"grown past the cap", [&](const std::string&) { testing::writeTextFile(path, std::string(17, 'b')); },
         "file_too_large"},
        {"replaced by rename",
         [&](const std::string&) {
             testing::writeTextFile(directory.file("new"), "0123456789");
             ASSERT_EQ(rename(directory.file("new").c_str(), path.c_str()), 0);
         },
         "file_changed_during_read"},
        {"mode changed", [&](const std::string&) { ASSERT_EQ(chmod(path.c_str(), 0400), 0); },
         "file_changed_during_read"},
        {"nothing changed", [](const std::string&) {}, ""},
    };
    for (const Case& c : cases) {
        // Removing the file first gives each case a new one, without the size or mode an earlier
        // case left behind.
        unlink(path.c_str());
        testing::writeTextFile(path, "0123456789", 0600);
        std::string seen;
        // The hook gets the label passed to the reader, not the full path. Recording it proves
        // that the hook ran, without which the case with no change would show nothing.
        RequesterExtensionVerificationHooks hooks{{}, [&](const std::string& relative) {
                                                      seen = relative;
                                                      c.change(relative);
                                                  }};
        EXPECT_EQ(read(kNoCutoff, 16, 0022, hooks), c.reason) << c.name;
        EXPECT_EQ(seen, "component.bin") << c.name;
    }
}

TEST_F(StableRead, FifoAndDeviceAreRefusedWithoutBlocking) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // No writer ever opens the FIFO: an open without O_NONBLOCK would wait forever.
    auto fifo = std::async(std::launch::async, [this] { return read(); });
    if (fifo.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the stuck open return so the test can end, then report the hang.
        int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // A future from std::async waits for its thread when destroyed, so returning with the
        // reader still stuck would hang the test itself. The writer stays open until the reader is
        // done.
        fifo.wait();
        if (writer >= 0) close(writer);
        FAIL() << "the reader hung on a FIFO";
    }
    // The open succeeds, and the file is then refused for its type.
    EXPECT_EQ(fifo.get(), "file_metadata_rejected");

    // Owner 0 is expected because the device normally belongs to root, so the refusal does not
    // come from a wrong owner.
    EXPECT_EQ(admissionRefusal([] { requesterReadStableRegularFile("/dev/null", "null", 0, kNoCutoff); }),
              "file_metadata_rejected");
}

TEST_F(StableRead, FileOfAnotherUserIsRefused) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "making a file of another user needs root";
    testing::writeTextFile(path, "x");
    ASSERT_EQ(chown(path.c_str(), testing::kOtherUser, testing::kOtherUser), 0);
    // Root can open the file whoever owns it, so the refusal comes from the owner check and not
    // from a failed open.
    EXPECT_EQ(read(), "file_metadata_rejected");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST_F(StableRead, HashingReadsInChunksWithTheSameChecks) {
    // Several chunks and a partial one.
    std::string content;
    // Joining the counting numbers makes the chunks differ from each other, so a chunk skipped,
    // repeated or taken out of order would change the digest.
    for (std::size_t i = 0; content.size() < 3 * kRequesterStableReadChunkBytes + 100; ++i) content += std::to_string(i);
    testing::writeTextFile(path, content, 0700);
    EXPECT_EQ(requesterStableRegularFileSHA256(path, {currentOwner()}), sha256Hex(content));

    // The content is longer than the cap of 1024, and the size is refused from the metadata.
    EXPECT_EQ(admissionRefusal([&] { requesterStableRegularFileSHA256(path, {currentOwner()}, 1024); }),
              "file_metadata_rejected");
    // 0720 has the group write bit, which the default mask rejects.
    chmod(path.c_str(), 0720);
    EXPECT_EQ(admissionRefusal([&] { requesterStableRegularFileSHA256(path, {currentOwner()}); }), "file_metadata_rejected");
    EXPECT_EQ(admissionRefusal([&] { requesterStableRegularFileSHA256(directory.file("absent"), {currentOwner()}); }),
              "file_open_failed");
    // The line names the file it refused.
    {
        // This function takes no label, so the log line carries the full path. The capture sees
        // exactly one line for one refusal.
        testing::LogCapture capture;
        EXPECT_THROW(requesterStableRegularFileSHA256(directory.file("absent"), {currentOwner()}), CorvaneError);
        EXPECT_EQ(capture.lines(),
                  std::vector<std::string>{"stage=browser_not_admitted check=file_open_failed file=" + directory.file("absent")});
    }
    // A file of an owner not accepted.
    chmod(path.c_str(), 0700);
    EXPECT_EQ(admissionRefusal([&] { requesterStableRegularFileSHA256(path, {currentOwner() + 1}); }),
              "file_metadata_rejected");
    // One match in the list of accepted owners is enough, wherever it stands.
    EXPECT_EQ(requesterStableRegularFileSHA256(path, {currentOwner() + 1, currentOwner()}), sha256Hex(content));
}

// The digest of a file no one but root writes (here the test's own file, counted as root's) read
// unchanged is remembered for that version of the file; the checks at open and after the reading
// still run each time, and a change makes the next reading hash again.
TEST_F(StableRead, ARememberedDigestStillPassesEveryCheckAndGivesWayToAChange) {
    testing::RememberedDigests remembered;
    testing::OwnFilesCountedAsRoots countedAsRoots;
    // The hook can be passed per call, so the same reading can be made with and without
    // interference.
    auto digest = [&](const RequesterExtensionVerificationHooks& hooks = {}) {
        return requesterDigestStableRegularFile(path, "component.bin", currentOwner(), kNoCutoff, 64, 0022, hooks).sha256;
    };
    testing::writeTextFile(path, "0123456789", 0600);
    testing::RememberedDigests::letSettle(path);
    ASSERT_EQ(digest(), sha256Hex(std::string_view("0123456789")));
    // The counter is taken after the first reading, which had to hash. If it has not moved after
    // the second, the digest came from memory.
    const std::uint64_t hashed = testing::RememberedDigests::hashed();
    ASSERT_EQ(digest(), sha256Hex(std::string_view("0123456789")));
    ASSERT_EQ(testing::RememberedDigests::hashed(), hashed) << "the digest was not remembered";

    // Answered from memory, the reading is still proven unchanged and still refused as before.
    RequesterExtensionVerificationHooks renaming{{}, [&](const std::string&) {
                                                     testing::writeTextFile(directory.file("new"), "0123456789");
                                                     ASSERT_EQ(rename(directory.file("new").c_str(), path.c_str()), 0);
                                                 }};
    // The replacement has the same bytes, so the remembered digest would even be right for it, but
    // the path no longer names the file that was opened and the reading is refused.
    EXPECT_EQ(admissionRefusal([&] { digest(renaming); }), "file_changed_during_read");
    // The file has 10 bytes against a cap of 4. A remembered digest does not lift the limit the
    // caller sets.
    EXPECT_EQ(admissionRefusal([&] { requesterStableRegularFileSHA256(path, {currentOwner()}, 4); }),
              "file_metadata_rejected");

    // The same file (same inode) rewritten with other bytes of the same length.
    testing::writeTextFile(path, "9876543210", 0600);
    // The length is 10 bytes before and after, so size alone cannot reveal the change. Both entry
    // points must give the digest of the new bytes.
    EXPECT_EQ(digest(), sha256Hex(std::string_view("9876543210")));
    EXPECT_EQ(requesterStableRegularFileSHA256(path, {currentOwner()}), sha256Hex(std::string_view("9876543210")));
}

// A signed file is digested and its signature checked in one reading of its bytes: the verdict is
// the one a check of the file opened gives, and only one hashing is counted. For a file no one but
// root writes (here the test's own, counted as root's) both are remembered for that version and the
// next reading reads nothing; a change, in place or by another signature, is read afresh.
TEST_F(StableRead, ASignedFileIsDigestedAndCheckedInOneReading) {
    testing::RememberedDigests remembered;
    auto reading = [&] {
        // The cap is 1 << 24, or 16,777,216 bytes, to leave room for a whole program.
        return requesterDigestStableSignedFile(path, "component.bin", {currentOwner()}, kNoCutoff, 1 << 24);
    };
    // Makes one reading and checks digest, verdict and cdhash, then how far the hashing counter
    // moved: by 0 from memory, by 1 when the file was read. An empty cdhash stands for a result
    // without signature information, as expected for unsigned and invalid files.
    auto expectRead = [&](codesign::ValidityStatus status, const std::string& cdhash, bool fromMemory, const char* step) {
        const std::uint64_t hashed = testing::RememberedDigests::hashed();
        const RequesterStableSignedFileDigest signedFile = reading();
        EXPECT_EQ(signedFile.sha256, sha256Hex(testing::readTextFile(path))) << step;
        EXPECT_EQ(signedFile.signature.status, status) << step;
        EXPECT_EQ(signedFile.signature.information ? codesign::cdhashHex(*signedFile.signature.information) : "", cdhash)
            << step;
        EXPECT_EQ(testing::RememberedDigests::hashed() - hashed, fromMemory ? 0U : 1U) << step;
    };
    testing::copyFile(CORVANE_TEST_IDLE_PATH, path);
    expectRead(codesign::ValidityStatus::unsigned_, "", false, "unsigned");
    const std::string cdhash =
        testing::signForTest(path, "app.corvane.requester.controller", &testing::TestPki::shared().appleDevelopment());
    testing::RememberedDigests::letSettle(path);
    // The file belongs to the user and is not yet counted as root's, so nothing is remembered and
    // the second reading hashes again.
    expectRead(codesign::ValidityStatus::valid, cdhash, false, "signed, a file of the user");
    expectRead(codesign::ValidityStatus::valid, cdhash, false, "signed, a file of the user again");

    // Created only now, so that the readings above ran without it. It stays in force to the end of
    // the test.
    const testing::OwnFilesCountedAsRoots countedAsRoots;
    // Nothing was kept from the earlier readings, so this one still hashes and is the first whose
    // result is remembered for the next.
    expectRead(codesign::ValidityStatus::valid, cdhash, false, "root's");
    expectRead(codesign::ValidityStatus::valid, cdhash, true, "root's, unchanged");
    // Another identifier gives another cdhash, so a stale answer from memory would show in the
    // cdhash as well as in the counter.
    const std::string resigned =
        testing::signForTest(path, "app.corvane.requester.node", &testing::TestPki::shared().appleDevelopment());
    testing::RememberedDigests::letSettle(path);
    expectRead(codesign::ValidityStatus::valid, resigned, false, "signed again");
    std::string damaged = testing::readTextFile(path);
    // Flips the lowest bit of the middle byte, which leaves the size as it was. The XOR yields an
    // int, hence the cast back to char.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x01);
    // Opened without O_TRUNC, so the single pwrite below changes one byte of the same inode and
    // leaves the rest in place.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, damaged.data() + damaged.size() / 2, 1, static_cast<off_t>(damaged.size() / 2)), 1);
    ::close(fd);
    testing::RememberedDigests::letSettle(path);
    expectRead(codesign::ValidityStatus::invalid, "", false, "a byte changed in place");
    // The file is unchanged since the last reading, and still the counter moves by 1, because only
    // a verdict other than invalid may be answered from memory.
    expectRead(codesign::ValidityStatus::invalid, "", false, "an invalid verdict is never kept");
}

}  // namespace
}  // namespace corvane
