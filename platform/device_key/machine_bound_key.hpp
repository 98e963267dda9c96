#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

// A key bound to this machine and this user: 32 random bytes kept in a private file, expanded with
// the machine's identifier. The enclave's key and the keychain's sealing key each have a file of
// their own; the caller names the directory, which it has made or checked private.
namespace corvane::device_key {

inline constexpr const char* kDeviceKeyErrorDomain = "CorvaneDeviceKey";

enum class DeviceKeyErrorCode : std::int64_t {
    unavailable = 1,  // the file cannot be read or created safely, or the machine has no identifier
};

// Reads <directory>/<fileName>, or creates it when absent, and returns HKDF-SHA256 over its key
// and the machine identifier with `info`, so each purpose gets its own key. Throws
// "CorvaneDeviceKey" code 1 when the file is a link, not a regular file of this user, readable by
// others, not 32 bytes, or cannot be written.
SecretBytes loadMachineBoundKey(const std::string& directory, const std::string& fileName, std::string_view info);
// The same for the file inside `directoryFd`, a descriptor of `directory` that the caller has just
// examined: the file is checked and read through it (fstatat and openat), so no path is walked
// again, and a key is created at the path only when the file is absent.
SecretBytes loadMachineBoundKeyAt(int directoryFd, const std::string& directory, const std::string& fileName,
                                  std::string_view info);

#ifdef CORVANE_TESTING
void overrideMachineIdentifier(const std::optional<std::string>& identifier);
#endif

}  // namespace corvane::device_key
