#pragma once

#include <string>

#include "platform/bytes.hpp"

namespace corvane::secure_enclave::detail {

// The enclave's device key file, created on first use: <app support>/Keychain/.enclave-key.
std::string deviceKeyPath();

// The machine-bound enclave key from that file (platform/device_key). Throws "CorvaneSecureEnclave"
// code 2 when the keychain directory is not private or the file cannot be used safely.
SecretBytes loadEnclaveKey();

}  // namespace corvane::secure_enclave::detail
