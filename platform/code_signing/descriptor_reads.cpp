#include "platform/code_signing/descriptor_reads.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/files/file_digest_cache.hpp"

namespace corvane::codesign {
namespace {

constexpr std::size_t kChunkBytes = 1 << 16;

// Fills the buffer from `offset`; false on an error or the end of the file first.
bool preadFully(int fd, std::uint64_t offset, std::uint8_t* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

std::optional<Bytes> readExactly(int fd, std::uint64_t offset, std::size_t size) {
    Bytes bytes(size);
    if (!preadFully(fd, offset, bytes.data(), size)) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<crypto::Sha256Digest> hashPrefix(int fd, std::uint64_t length) {
    crypto::Sha256Hasher hasher;
    // On the stack and never zero-filled: a heap block this large, taken and given back on every
    // hash, makes glibc sweep its small free blocks each time.
    std::array<std::uint8_t, kChunkBytes> chunk;
    std::uint64_t offset = 0;
    while (offset < length) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, length - offset));
        if (!preadFully(fd, offset, chunk.data(), size)) {
            return std::nullopt;
        }
        hasher.update(chunk.data(), size);
        offset += size;
    }
    return hasher.finish();
}

std::optional<crypto::Sha256Digest> rememberedHashPrefix(int fd, std::uint64_t length, const files::VersionReading& reading) {
    return files::rememberedFileDigest(fd, length, [fd, length] { return hashPrefix(fd, length); }, reading);
}

}  // namespace corvane::codesign
