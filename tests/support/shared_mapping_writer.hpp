#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::testing {

// Another process of the same user holding a file mapped shared and writable, as any program of
// the user may. It writes its first byte back unchanged at once, so the page is dirty and the
// kernel stamps the file's times then; a later write through the still-dirty page changes the
// file's bytes and leaves device, inode, size and both times as they were. Only the file's first
// page is written. Not thread-safe: one test thread drives it.
class SharedMappingWriter {
public:
    explicit SharedMappingWriter(const std::string& path);
    ~SharedMappingWriter();
    SharedMappingWriter(const SharedMappingWriter&) = delete;
    SharedMappingWriter& operator=(const SharedMappingWriter&) = delete;

    // Writes `bytes` at `offset` through the mapping; returns once they are in the file.
    void write(std::size_t offset, std::string_view bytes);
    // From now on writes `first` and `second` at `offset` in turn, without pause, until it ends.
    void alternate(std::size_t offset, std::string_view first, std::string_view second);

private:
    pid_t pid_ = -1;
    int commands_ = -1;
    int replies_ = -1;
};

// Returns once the kernel's file clock reads more than a second past the file's last change: from
// then on a memory kept by the file's version (with the real settling interval) would answer for it.
void waitUntilASecondPastTheLastChange(const std::string& path);

}  // namespace corvane::testing
