#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/crypto/p256.hpp"

namespace corvane::crypto {

// The P-256 private key in a PEM file (any private-key form OpenSSL reads); none when the file
// cannot be opened or holds no P-256 key.
std::optional<P256PrivateKey> readP256PrivateKeyPemFile(const std::string& path);

// The certificates of a PEM file, DER-encoded, in file order, up to the first block that is not a
// certificate; none when the file cannot be opened or a certificate cannot be encoded.
std::optional<std::vector<Bytes>> readPemCertificateFile(const std::string& path);

// The same two readers over a PEM text.
std::optional<P256PrivateKey> p256PrivateKeyFromPem(std::string_view pem);
std::optional<std::vector<Bytes>> certificatesFromPem(std::string_view pem);

}  // namespace corvane::crypto
