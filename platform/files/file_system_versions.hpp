#pragma once

#include <cstdint>

// Which file systems let a file's version (device, inode, size, modification and change time)
// stand for its bytes. Every memory kept per file version relies on one fact: any change of the
// bytes or the metadata makes the kernel stamp a new change time, which no unprivileged process can
// set. That holds on local file systems whose change time the kernel itself stamps, at a grain no
// coarser than a second; it does not hold where the time comes from elsewhere: FAT keeps no change
// time (it follows the modification time, in 2 s steps, which any writer can set), a FUSE file
// system reports whatever its daemon says, and network file systems take the server's times. On
// any file system not known here, files are read and hashed afresh every time.
//
// Thread contract: free functions without state; callable from any thread.
namespace corvane::files {

// The file system types (statfs f_type) whose change time the kernel stamps itself:
//   ext2/3/4  the change time set by the kernel on every write, chmod, truncation or utimes, in
//             nanoseconds (seconds on a file system made with 128-byte inodes, which the 1 s
//             settling of a version covers);
//   xfs, btrfs, f2fs  the same, in nanoseconds;
//   tmpfs     the same, in memory (also what a memory file is on);
//   overlayfs the change time of the upper file (a file written is copied up first), stamped by
//             the kernel file system beneath it; a lower layer changed under a mounted overlay is
//             outside what the overlay itself supports.
bool fileSystemTypeKeepsVersions(std::int64_t type);

// Whether the file system holding the file open at `fd` (fstatfs; an O_PATH descriptor will do)
// is one of those; false when it cannot be examined.
bool fileSystemKeepsVersions(int fd);

}  // namespace corvane::files
