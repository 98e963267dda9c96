#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace corvane::secure_enclave::detail {

// The 32-byte device key file, created on first use: <app support>/Keychain/.enclave-key.
std::string deviceKeyPath();

// Reads the device key file, or creates it when absent, and returns the machine-bound enclave key
// (HKDF-SHA256 over the file's key and the machine identifier). Throws "CorvaneSecureEnclave"
// code 2 when the file is a link, not a regular file of this user, readable by others, not 32
// bytes, or cannot be written.
SecretBytes loadEnclaveKey();

// The same for any device key file in the keychain directory (the keychain's own sealing key
// too), with `info` as the HKDF info, so each purpose gets its own key.
SecretBytes loadMachineBoundKey(const std::string& fileName, std::string_view info);

#ifdef CORVANE_TESTING
void overrideMachineIdentifier(const std::optional<std::string>& identifier);
#endif

}  // namespace corvane::secure_enclave::detail
