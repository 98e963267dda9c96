#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "platform/crypto/digest.hpp"
#include "platform/files/file_digest_cache.hpp"
#include "platform/files/file_system_versions.hpp"
#include "platform/unique_fd.hpp"
#include "tests/support/remembered_digests.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

// FUSE and a few others have no constant in <linux/magic.h>.
constexpr std::int64_t kFuseMagic = 0x65735546;
constexpr std::int64_t kVfatMagic = MSDOS_SUPER_MAGIC;
constexpr std::int64_t kExfatMagic = 0x2011BAB0;
constexpr std::int64_t kNfsMagic = NFS_SUPER_MAGIC;
constexpr std::int64_t kCifsMagic = 0xFF534D42;
constexpr std::int64_t kSmb2Magic = 0xFE534D42;
constexpr std::int64_t kNinePMagic = V9FS_MAGIC;
constexpr std::int64_t kNtfs3Magic = 0x7366746E;
constexpr std::int64_t kEcryptfsMagic = ECRYPTFS_SUPER_MAGIC;

TEST(FileSystemVersions, OnlyFileSystemsWhoseChangeTimeTheKernelStampsKeepVersions) {
    const struct {
        const char* name;
        std::int64_t type;
        bool keeps;
    } table[] = {
        {"ext2, ext3, ext4", EXT4_SUPER_MAGIC, true},
        {"xfs", XFS_SUPER_MAGIC, true},
        {"btrfs", BTRFS_SUPER_MAGIC, true},
        {"f2fs", F2FS_SUPER_MAGIC, true},
        {"tmpfs", TMPFS_MAGIC, true},
        {"overlayfs", OVERLAYFS_SUPER_MAGIC, true},
        {"vfat (change time follows the settable modification time, 2 s steps)", kVfatMagic, false},
        {"exfat", kExfatMagic, false},
        {"fuse (times are the daemon's)", kFuseMagic, false},
        {"nfs (times are the server's)", kNfsMagic, false},
        {"cifs", kCifsMagic, false},
        {"smb2", kSmb2Magic, false},
        {"9p", kNinePMagic, false},
        {"ntfs3", kNtfs3Magic, false},
        {"ecryptfs", kEcryptfsMagic, false},
        {"procfs", PROC_SUPER_MAGIC, false},
        {"ramfs", RAMFS_MAGIC, false},
        {"unknown", 0x12345678, false},
        // f_type is a signed word: ext4's as a negative value of the same low bits still counts.
        {"btrfs, sign-extended", static_cast<std::int32_t>(BTRFS_SUPER_MAGIC), true},
    };
    for (const auto& row : table) {
        EXPECT_EQ(files::fileSystemTypeKeepsVersions(row.type), row.keeps) << row.name;
    }
}

// Decided by the file system of the very descriptor: a memory file and this test's own directory
// keep versions here; a file of /proc does not, and is hashed at every reading.
TEST(FileSystemVersions, DecidedByTheOpenedDescriptorsFileSystem) {
    testing::RememberedDigests remembered;
    const UniqueFd memory(::memfd_create("versions", MFD_CLOEXEC));
    ASSERT_TRUE(memory.valid());
    EXPECT_TRUE(files::fileSystemKeepsVersions(memory.get()));
    EXPECT_TRUE(files::FileVersion::ofDescriptor(memory.get()).has_value());

    const UniqueFd proc(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(proc.valid());
    EXPECT_FALSE(files::fileSystemKeepsVersions(proc.get()));
    EXPECT_FALSE(files::FileVersion::ofDescriptor(proc.get()).has_value());
    const std::uint64_t answered = testing::RememberedDigests::answeredFromMemory();
    for (int reading = 0; reading < 2; ++reading) {
        files::rememberedFileDigest(proc.get(), 16, [] { return crypto::sha256(std::string("x")); },
                                    files::VersionReading{files::fileDigestReadingStart(), true});
    }
    EXPECT_EQ(testing::RememberedDigests::answeredFromMemory(), answered);
    EXPECT_FALSE(files::fileSystemKeepsVersions(-1));
}

// Two writes within one tick of the kernel's file clock can leave a file's times as they were, and
// a write is stamped before its data lands: a version is remembered only once its times are a
// second older than the reading. A file written just now is hashed at every reading; the same
// version is remembered once the rule lets it settle at once. (The readings are taken as ones of a
// running executable, the form of reading that may fill the memory.)
TEST(FileVersionSettling, AVersionChangedWithinTheLastSecondIsNeverRemembered) {
    testing::TemporaryDirectory directory;
    const std::string path = directory.file("fresh");
    testing::writeTextFile(path, "written just now");
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    testing::RememberedDigests::letSettle(path);  // past its tick, not past the second
    int hashed = 0;
    auto hash = [&] {
        ++hashed;
        return crypto::sha256(std::string("written just now"));
    };
    const auto running = [] { return files::VersionReading{files::fileDigestReadingStart(), true}; };
    files::rememberedFileDigest(file.get(), 16, hash, running());
    files::rememberedFileDigest(file.get(), 16, hash, running());
    EXPECT_EQ(hashed, 2) << "a version changed within the last second was remembered";

    testing::RememberedDigests remembered;  // the same version, settled at once
    files::rememberedFileDigest(file.get(), 16, hash, running());
    files::rememberedFileDigest(file.get(), 16, hash, running());
    EXPECT_EQ(hashed, 3);
}

// Which readings fill the memory kept per file version. A file of this user read at its path may
// have had a writable shared mapping in place while it was read, whose later writes leave the
// version as it was: it is hashed at every reading. A file only root writes, or one that ran when
// the reading began, is remembered. What is remembered answers any later reading of that version.
TEST(FileVersionReadings, OnlyAFileRootAloneWritesOrARunningExecutableFillsTheMemory) {
    testing::RememberedDigests remembered;
    testing::TemporaryDirectory directory;
    const std::string own = directory.file("own");
    testing::writeTextFile(own, "a file of this user");
    testing::RememberedDigests::letSettle(own);
    const std::string rootOnly = "/usr/bin/true";  // installed by the package manager: root's, 0755
    struct stat rootStatus {};
    ASSERT_EQ(::stat(rootOnly.c_str(), &rootStatus), 0);
    ASSERT_EQ(rootStatus.st_uid, 0U);
    const struct {
        const char* name;
        std::string path;
        bool running;
        int expectedHashings;
    } table[] = {
        {"this user's file at its path", own, false, 3},
        {"this user's file as a running executable", own, true, 1},
        {"root's file at its path", rootOnly, false, 1},
    };
    for (const auto& row : table) {
        const UniqueFd file(::open(row.path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file.valid()) << row.name;
        // A length no other case of this process uses, so nothing remembered before answers.
        const std::uint64_t length = 3 + static_cast<std::uint64_t>(&row - table);
        int hashed = 0;
        const auto hash = [&] {
            ++hashed;
            return crypto::sha256(row.path);
        };
        files::rememberedFileDigest(file.get(), length, hash,
                                    files::VersionReading{files::fileDigestReadingStart(), row.running});
        for (int reading = 0; reading < 2; ++reading) {
            files::rememberedFileDigest(file.get(), length, hash, files::VersionReading::atPath());
        }
        EXPECT_EQ(hashed, row.expectedHashings) << row.name;
    }
}

}  // namespace
}  // namespace corvane
