#pragma once

#include <string>

#include "platform/bytes.hpp"

namespace corvane::secure_enclave::detail {

// The 32-byte device key file, created on first use: <app support>/Keychain/.enclave-key.
std::string deviceKeyPath();

// The machine-bound enclave key over that file (the keychain's device-key loader, with the
// enclave's own purpose). Throws "CorvaneSecureEnclave" code 2 when the file cannot be read or
// created safely or the machine has no identifier.
SecretBytes loadEnclaveKey();

}  // namespace corvane::secure_enclave::detail
