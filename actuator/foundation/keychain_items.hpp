#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/local_auth/local_authentication.hpp"

namespace corvane {

using local_auth::LocalAuthenticationContextRef;
using keychain::OSStatus;

// The base query of a custody item of the helper-keys service: the caller's context (or a new
// one), made non-interactive, and no authentication UI. Makes no keychain call.
keychain::ItemQuery keychainQuery(std::string_view keyReference, const LocalAuthenticationContextRef& authenticationContext);

// The given context, or a new one, with interaction forbidden; the caller's context is changed in
// place.
LocalAuthenticationContextRef nonInteractiveAuthenticationContext(const LocalAuthenticationContextRef& context);

// True exactly when the existence probe (new non-interactive context) succeeds. Never throws.
bool keyReferenceExists(std::string_view keyReference);

// The raw status of the presence probe; the caller interprets it. Never throws.
OSStatus keychainItemPresenceStatus(std::string_view keyReference, const LocalAuthenticationContextRef& authenticationContext);

// The item's bytes. Without a context, refuses with -25308 while custody is locked to a previously
// signed build and the item is not known to be absent. Other failures throw the keychain status
// with "Secure Enclave key reference was not found" (-25300 for an absent item).
Bytes loadKeyRepresentation(std::string_view keyReference, const LocalAuthenticationContextRef& authenticationContext);
// The same bytes, shared with the keychain's memory of the opened item instead of copied.
std::shared_ptr<const SecretBytes> loadSharedKeyRepresentation(std::string_view keyReference,
                                                               const LocalAuthenticationContextRef& authenticationContext);

// Update, else add (after first unlock, this device only). Failures throw the keychain status.
void storeKeychainData(const Bytes& data, std::string_view keyReference,
                       const LocalAuthenticationContextRef& authenticationContext);

// Add only: an existing item, like every other failure, throws the generic lifecycle error and
// leaves the item as it was.
void storeKeyRepresentation(const Bytes& data, std::string_view keyReference);

// Deletes the item; an absent item or any other status is not an error.
void deleteKeyReference(std::string_view keyReference);

// Prompts the device owner with the reason and waits; the returned context is authenticated.
LocalAuthenticationContextRef requesterDeviceOwnerAuthenticationContext(const std::string& reason);
LocalAuthenticationContextRef requesterSecureEnclaveCleanupAuthenticationContext();
// The same prompt for the exact-use side; every refusal is "CorvaneExactUse" code 5 unless the
// policy cannot even be evaluated.
void useAuthenticateDeviceOwner(const std::string& reason);

inline constexpr const char* kRequesterResetErrorDomain = "CorvaneRequesterReset";
// The one code of the "CorvaneRequesterReset" domain.
enum class RequesterResetErrorCode : std::int64_t { notApproved = 2 };

std::string keychainCleanupResultLabel(OSStatus status);

// prefix + "." + namespace with every non-alphanumeric Unicode scalar as "_" + ".v1".
std::string stableKeyReference(std::string_view prefix, std::string_view keyNamespace);

// The Secure Enclave keys custody holds.
enum class RequesterSecureEnclaveRole { machineIdentity };
inline constexpr std::array<RequesterSecureEnclaveRole, 1> requesterSecureEnclaveRoleAllCases{
    RequesterSecureEnclaveRole::machineIdentity};
std::string_view rawValue(RequesterSecureEnclaveRole role);
// Exactly "machine_identity"; any other text (other letter case, spaces) gives none.
std::optional<RequesterSecureEnclaveRole> requesterSecureEnclaveRoleFromRawValue(std::string_view raw);

// What the maintenance erase removed or the absence proof found.
struct RequesterSecureEnclaveCleanupOutcome {
    std::map<std::string, std::string> cleanupResults;
    std::optional<std::string> error;
};

}  // namespace corvane
