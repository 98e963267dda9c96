#include "platform/secure_enclave/device_key.hpp"

#include "common/corvane_error.hpp"
#include "platform/keychain/device_key.hpp"
#include "platform/paths/paths.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane::secure_enclave::detail {

namespace {

constexpr const char* kDeviceKeyName = ".enclave-key";
constexpr const char* kEnclaveKeyPurpose = "corvane-software-secure-enclave-key-v1";

[[noreturn]] void fail(const std::string& description) {
    throw CorvaneError(kSecureEnclaveErrorDomain, static_cast<std::int64_t>(SecureEnclaveErrorCode::deviceKeyUnavailable),
                       description);
}

std::string keychainDirectory() { return paths::joinPath(paths::applicationSupportDirectory(), "Keychain"); }

}  // namespace

std::string deviceKeyPath() { return paths::joinPath(keychainDirectory(), kDeviceKeyName); }

SecretBytes loadEnclaveKey() {
    try {
        paths::ensureDirectory(keychainDirectory(), 0700);
    } catch (const CorvaneError&) {
        fail("the keychain directory cannot be created");
    }
    std::optional<SecretBytes> key = keychain::loadMachineBoundDeviceKey(deviceKeyPath(), kEnclaveKeyPurpose);
    if (!key) fail("the enclave device key cannot be read or created");
    return std::move(*key);
}

}  // namespace corvane::secure_enclave::detail
