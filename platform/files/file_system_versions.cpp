#include "platform/files/file_system_versions.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace corvane::files {

bool fileSystemTypeKeepsVersions(std::int64_t type) {
    // f_type is a signed word on some architectures: compare its low 32 bits.
    switch (static_cast<std::uint32_t>(type)) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

bool fileSystemKeepsVersions(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return false;
    return fileSystemTypeKeepsVersions(static_cast<std::int64_t>(info.f_type));
}

}  // namespace corvane::files
