#pragma once

#include <array>
#include <string_view>

#include "platform/bytes.hpp"

namespace corvane::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(const std::uint8_t* data, std::size_t size);
inline Sha256Digest sha256(const Bytes& bytes) { return sha256(bytes.data(), bytes.size()); }
Sha256Digest sha256(std::string_view text);

// Incremental SHA-256 for files and trees that are hashed piece by piece.
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;
    void update(const std::uint8_t* data, std::size_t size);
    void update(std::string_view text) {
        update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    // Eight bytes, least significant first: frames a length so that no two lists of parts hash
    // alike.
    void updateLength(std::uint64_t length);
    // Takes on the state of `other`: what it hashed so far, as if hashed here, so that one stream of
    // bytes can give the digests of two of its prefixes while hashed once.
    void copyStateOf(const Sha256Hasher& other);
    Sha256Digest finish();

private:
    void* context_;
};

Bytes hmacSha256(const Bytes& key, const Bytes& message);

// HKDF-SHA256 (RFC 5869); an empty salt means no salt.
SecretBytes hkdfSha256(const std::uint8_t* ikm, std::size_t ikmSize, const Bytes& salt, const Bytes& info,
                       std::size_t outputLength);
inline SecretBytes hkdfSha256(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t outputLength) {
    return hkdfSha256(ikm.data(), ikm.size(), salt, info, outputLength);
}

}  // namespace corvane::crypto
