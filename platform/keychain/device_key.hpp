#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace corvane::keychain {

inline constexpr std::size_t kDeviceKeyBytes = 32;

// A machine-bound device key. The file holds 32 random bytes (mode 0600, created on first use,
// never replaced: a damaged file leaves the key unavailable rather than orphaning what it sealed);
// the key handed out is HKDF-SHA256 over those bytes and the machine id, with the purpose as info,
// so a copy of the file is useless on another machine. None when the file cannot be read or made,
// or the machine has no id. The file's directory must exist.
std::optional<SecretBytes> loadMachineBoundDeviceKey(const std::string& path, std::string_view purpose);

}  // namespace corvane::keychain
