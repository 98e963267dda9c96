#include <gtest/gtest.h>

#include <fcntl.h>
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
        files::rememberedFileDigest(proc.get(), 16, [] { return crypto::sha256(std::string("x")); });
    }
    EXPECT_EQ(testing::RememberedDigests::answeredFromMemory(), answered);
    EXPECT_FALSE(files::fileSystemKeepsVersions(-1));
}

// Two writes within one tick of the kernel's file clock can leave a file's times as they were, and
// a write is stamped before its data lands: a version is remembered only once its times are a
// second older than the reading. A file written just now is hashed at every reading; the same
// version is remembered once the rule lets it settle at once.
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
    files::rememberedFileDigest(file.get(), 16, hash);
    files::rememberedFileDigest(file.get(), 16, hash);
    EXPECT_EQ(hashed, 2) << "a version changed within the last second was remembered";

    testing::RememberedDigests remembered;  // the same version, settled at once
    files::rememberedFileDigest(file.get(), 16, hash);
    files::rememberedFileDigest(file.get(), 16, hash);
    EXPECT_EQ(hashed, 3);
}

}  // namespace
}  // namespace corvane
