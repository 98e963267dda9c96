#pragma once

#include <cstdint>
#include <optional>

#include "platform/bytes.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/files/file_digest_cache.hpp"

// Reads through an open descriptor for the signature code: positioned reads only, so the
// descriptor's offset never matters and a file is never re-opened by name.
namespace corvane::codesign {

// Exactly `size` bytes at `offset`; none on any error or a short file.
std::optional<Bytes> readExactly(int fd, std::uint64_t offset, std::size_t size);

// SHA-256 of the first `length` bytes; none on any error or a short file.
std::optional<crypto::Sha256Digest> hashPrefix(int fd, std::uint64_t length);

// The same, remembered per version of the file where `reading` may fill that memory
// (platform/files/file_digest_cache.hpp).
std::optional<crypto::Sha256Digest> rememberedHashPrefix(int fd, std::uint64_t length, const files::VersionReading& reading);

}  // namespace corvane::codesign
