/*
 * Loads the enclave's device key from its file in the keychain directory, turning each refusal it
 * meets into this module's own deviceKeyUnavailable error.
 */
#include "platform/secure_enclave/device_key.hpp"

#include "platform/corvane_error.hpp"
#include "platform/device_key/machine_bound_key.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/paths/paths.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane::secure_enclave::detail {

namespace {

constexpr const char* kDeviceKeyName = ".enclave-key";
constexpr const char* kEnclaveKeyInfo = "corvane-software-secure-enclave-key-v1";

[[noreturn]] void fail(const std::string& description) {
    throw CorvaneError(kSecureEnclaveErrorDomain, static_cast<std::int64_t>(SecureEnclaveErrorCode::deviceKeyUnavailable),
                       description);
}

}  // namespace

std::string deviceKeyPath() { return paths::joinPath(keychain::keychainDirectory(), kDeviceKeyName); }

SecretBytes loadEnclaveKey() {
    // Held until the return, so the descriptor passed to the loader below stays open while the key
    // file is read.
    std::shared_ptr<const paths::ExaminedDirectory> directory = keychain::preparedKeychainDirectory();
    if (!directory) fail("the keychain directory cannot be made or is not private");
    try {
        // Through the directory just examined: the key file is looked at inside it, no path walked again.
        return device_key::loadMachineBoundKeyAt(directory->fd.get(), keychain::keychainDirectory(), kDeviceKeyName,
                                                 kEnclaveKeyInfo);
    } catch (const CorvaneError& error) {
        // Keeps the description but replaces the loader's domain and code, so callers have one
        // error to handle; exceptions of other types pass through unchanged.
        fail(error.description());
    }
}

}  // namespace corvane::secure_enclave::detail
