/*
 * Reads, writes, probes and deletes custody items in the keychain, and asks the device owner to
 * authenticate when an operation needs a person. The keychain operations here build their query
 * through keychainQuery, so none of them can raise a prompt: the prompt comes first, through one
 * of the device-owner functions, and the context it returns is then passed to the keychain call.
 * Reads without a context also pass the custody marker check. The rest turns statuses, key
 * references and roles into stable text.
 */
#include "actuator/foundation/keychain_items.hpp"

#include "actuator/foundation/custody_marker.hpp"
#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/refusals.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {

namespace {

using local_auth::AuthenticationPolicy;
using local_auth::LocalAuthenticationContext;

constexpr const char* kCleanupAuthenticationReason = "Erase this Mac's Corvane requester connection";

}  // namespace

LocalAuthenticationContextRef nonInteractiveAuthenticationContext(const LocalAuthenticationContextRef& context) {
    // The pointer is shared, so a context passed in stays non-interactive after the call. A caller
    // that still has to prompt with it must do so before its first keychain query.
    LocalAuthenticationContextRef result = context ? context : std::make_shared<LocalAuthenticationContext>();
    result->setInteractionNotAllowed(true);
    return result;
}

keychain::ItemQuery keychainQuery(std::string_view keyReference, const LocalAuthenticationContextRef& authenticationContext) {
    return keychain::ItemQuery{std::string(keychainService), std::string(keyReference),
                               nonInteractiveAuthenticationContext(authenticationContext), true};
}

// False does not prove absence: an item that exists but answers with another status, such as
// errSecInteractionNotAllowed, also gives false. Use keychainItemPresenceStatus where the
// difference matters.
bool keyReferenceExists(std::string_view keyReference) {
    return keychain::itemPresence(keychainQuery(keyReference, nullptr)) == keychain::errSecSuccess;
}

OSStatus keychainItemPresenceStatus(std::string_view keyReference, const LocalAuthenticationContextRef& authenticationContext) {
    return keychain::itemPresence(keychainQuery(keyReference, authenticationContext));
}

// The marker check comes before the read, so a locked build gets no bytes. The presence probe runs
// only once custody is found locked, and an absent item falls through to the read: the caller then
// sees "not found" (-25300) instead of "locked" (-25308), and can tell missing custody from
// withheld custody. A probe that fails in any other way counts as locked.
std::shared_ptr<const SecretBytes> loadSharedKeyRepresentation(std::string_view keyReference,
                                                               const LocalAuthenticationContextRef& authenticationContext) {
    // A silent read must not hand custody to a build other than the one that wrote it; a caller
    // with its own context (the device owner's, for the erase) is let through.
    if (!authenticationContext && requesterCustodyLockedToPreviousBuild() &&
        keychainItemPresenceStatus(keyReference, nullptr) != keychain::errSecItemNotFound) {
        throw keychain::osStatusError(keychain::errSecInteractionNotAllowed,
                                      "requester custody is locked to a previously signed build");
    }
    std::shared_ptr<const SecretBytes> data;
    OSStatus status = keychain::copySharedItemData(keychainQuery(keyReference, authenticationContext), data);
    if (status == keychain::errSecSuccess) return data;
    throw keychain::osStatusError(status, "Secure Enclave key reference was not found");
}

Bytes loadKeyRepresentation(std::string_view keyReference, const LocalAuthenticationContextRef& authenticationContext) {
    // Copies the bytes out of the shared buffer, so the caller's copy is an ordinary Bytes value
    // with its own lifetime.
    return loadSharedKeyRepresentation(keyReference, authenticationContext)->bytes();
}

void storeKeychainData(const Bytes& data, std::string_view keyReference,
                       const LocalAuthenticationContextRef& authenticationContext) {
    // One query serves both steps, so the update and the add address the same item under the same
    // context. Only errSecItemNotFound leads to the add; after any other failure the item may
    // exist, and the status is thrown. The accessibility class is given only on the add, while an
    // update passes just the data.
    keychain::ItemQuery query = keychainQuery(keyReference, authenticationContext);
    OSStatus status = keychain::updateItemData(query, data);
    if (status == keychain::errSecSuccess) return;
    if (status != keychain::errSecItemNotFound) throw keychain::osStatusError(status);
    status = keychain::addItem(query, keychain::Accessibility::afterFirstUnlockThisDeviceOnly, data);
    if (status != keychain::errSecSuccess) throw keychain::osStatusError(status);
}

void storeKeyRepresentation(const Bytes& data, std::string_view keyReference) {
    OSStatus status = keychain::addItem(keychainQuery(keyReference, nullptr),
                                        keychain::Accessibility::afterFirstUnlockThisDeviceOnly, data);
    if (status != keychain::errSecSuccess) throw requesterLifecycleAuthenticationError();
}

void deleteKeyReference(std::string_view keyReference) {
    // The null context means a fresh non-interactive one, so a deletion never waits for the user.
    // The status is dropped, so a caller that needs proof of removal must probe afterwards.
    keychain::deleteItem(keychainQuery(keyReference, nullptr));
}

LocalAuthenticationContextRef requesterDeviceOwnerAuthenticationContext(const std::string& reason) {
    auto context = std::make_shared<LocalAuthenticationContext>();
    context->setLocalizedReason(reason);
    // Asks whether the policy can be evaluated before showing anything, so a Mac that cannot
    // authenticate its owner fails with a lifecycle error rather than the reset error for a
    // refused prompt. In both steps the service's own error, when there is one, takes precedence
    // over the fallback.
    local_auth::PolicyResult possible = context->canEvaluatePolicy(AuthenticationPolicy::deviceOwnerAuthentication);
    if (!possible.success) {
        if (possible.error) throw *possible.error;
        throw CorvaneError(kRequesterLifecycleErrorDomain, static_cast<std::int64_t>(RequesterLifecycleErrorCode::notAuthenticated),
                           "device-owner authentication is unavailable");
    }
    local_auth::PolicyResult answer = context->evaluatePolicy(AuthenticationPolicy::deviceOwnerAuthentication, reason);
    if (answer.success) return context;
    if (answer.error) throw *answer.error;
    throw CorvaneError(kRequesterResetErrorDomain, static_cast<std::int64_t>(RequesterResetErrorCode::notApproved),
                       "requester reset was not approved");
}

LocalAuthenticationContextRef requesterSecureEnclaveCleanupAuthenticationContext() {
    return requesterDeviceOwnerAuthenticationContext(kCleanupAuthenticationReason);
}

// The context is local and discarded, so success proves only that the owner answered now; nothing
// is left to unlock a later keychain read.
void useAuthenticateDeviceOwner(const std::string& reason) {
    LocalAuthenticationContext context;
    context.setLocalizedReason(reason);
    local_auth::PolicyResult possible = context.canEvaluatePolicy(AuthenticationPolicy::deviceOwnerAuthentication);
    if (!possible.success) {
        if (possible.error) throw *possible.error;
        throw exactUseError(CorvaneExactUseError::deviceOwnerNotAuthenticated);
    }
    // Whatever the service said, a refusal on the exact-use side is one error.
    if (!context.evaluatePolicy(AuthenticationPolicy::deviceOwnerAuthentication, reason).success) {
        throw exactUseError(CorvaneExactUseError::deviceOwnerNotAuthenticated);
    }
}

// Success reads "present" because the label describes what a lookup found, not that something was
// erased. Statuses without a name keep their number: -50 becomes "osstatus_-50".
std::string keychainCleanupResultLabel(OSStatus status) {
    switch (status) {
        case keychain::errSecSuccess:
            return "present";
        case keychain::errSecItemNotFound:
            return "not_found";
        case keychain::errSecInteractionNotAllowed:
            return "interaction_not_allowed";
        case keychain::errSecAuthFailed:
            return "auth_failed";
        case keychain::errSecUserCanceled:
            return "user_canceled";
        default:
            return "osstatus_" + std::to_string(status);
    }
}

// Only the namespace is rewritten; the prefix is kept as given. For example, prefix "a.b" with
// namespace "team-1/x" gives "a.b.team_1_x.v1". Changing this format would make items stored under
// the old references unreachable.
std::string stableKeyReference(std::string_view prefix, std::string_view keyNamespace) {
    std::string reference(prefix);
    reference += ".";
    reference += text::replacingNonAlphanumerics(keyNamespace, "_");
    reference += ".v1";
    return reference;
}

std::string_view rawValue(RequesterSecureEnclaveRole role) {
    switch (role) {
        case RequesterSecureEnclaveRole::machineIdentity:
            return "machine_identity";
    }
    // Reached only by a value outside the enumerators.
    return {};
}

// Searches the list of cases through rawValue, so a new role needs its text there and an entry in
// requesterSecureEnclaveRoleAllCases to be recognized.
std::optional<RequesterSecureEnclaveRole> requesterSecureEnclaveRoleFromRawValue(std::string_view raw) {
    for (RequesterSecureEnclaveRole role : requesterSecureEnclaveRoleAllCases) {
        if (rawValue(role) == raw) return role;
    }
    return std::nullopt;
}

}  // namespace corvane
