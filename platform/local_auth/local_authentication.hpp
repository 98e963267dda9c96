#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/corvane_error.hpp"

namespace corvane::local_auth {

inline constexpr const char* kLocalAuthenticationErrorDomain = "CorvaneLocalAuthentication";

// Stable codes of the "CorvaneLocalAuthentication" domain (listed in docs/platform.md).
enum class LocalAuthenticationErrorCode : std::int64_t {
    authenticationFailed = 1,  // the device owner did not prove who they are
    userCanceled = 2,          // the device owner dismissed the prompt
    policyUnavailable = 3,     // the policy cannot be evaluated on this system
    notInteractive = 4,        // the prompt could not be shown: interaction forbidden, no agent
    systemFailure = 5,         // the authentication service failed
};

CorvaneError localAuthenticationError(LocalAuthenticationErrorCode code, const std::string& description);

// The one policy the system asks for: the device owner's password (value 2 of the platform).
enum class AuthenticationPolicy : int { deviceOwnerAuthentication = 2 };

// The answer of a policy question or evaluation: success, or failure with the error the
// authentication service gave (which may be none).
struct PolicyResult {
    bool success = false;
    std::optional<CorvaneError> error;
};

// Who answers the policy questions: polkit in production, a script in test builds.
class DeviceOwnerAuthenticator {
public:
    virtual ~DeviceOwnerAuthenticator() = default;
    // Whether the policy can be evaluated at all. Never prompts.
    virtual PolicyResult canEvaluatePolicy(AuthenticationPolicy policy) = 0;
    // Asks the device owner and blocks until they answer; there is no time-out, as the owner may
    // take as long as they like at the prompt.
    virtual PolicyResult evaluatePolicy(AuthenticationPolicy policy, const std::string& reason) = 0;
};

// A local-authentication context. Keychain and enclave operations carry one: a context whose
// interaction is not allowed never leads to a prompt, and an authenticated context stands for the
// device owner's approval that was given through it. Shared and changed in place, so it locks.
class LocalAuthenticationContext {
public:
    bool interactionNotAllowed() const;
    void setInteractionNotAllowed(bool value);
    bool isAuthenticated() const;
    std::string localizedReason() const;
    void setLocalizedReason(std::string reason);

    // Asks the installed authenticator; a "no" carries its error when it gave one.
    PolicyResult canEvaluatePolicy(AuthenticationPolicy policy) const;
    // Prompts the device owner through the installed authenticator and waits for the answer. A
    // context whose interaction is not allowed fails at once with code notInteractive. On success
    // the context is authenticated.
    PolicyResult evaluatePolicy(AuthenticationPolicy policy, const std::string& reason);

private:
    mutable std::mutex lock_;
    bool interactionNotAllowed_ = false;
    bool authenticated_ = false;
    std::string localizedReason_;
};

using LocalAuthenticationContextRef = std::shared_ptr<LocalAuthenticationContext>;

// The authenticator in force: polkit unless a test build installed another.
std::shared_ptr<DeviceOwnerAuthenticator> currentDeviceOwnerAuthenticator();

#ifdef CORVANE_TESTING
// Replaces the authenticator for the whole process; null restores polkit. Returns the previous one.
std::shared_ptr<DeviceOwnerAuthenticator> installDeviceOwnerAuthenticatorForTesting(
    std::shared_ptr<DeviceOwnerAuthenticator> authenticator);
#endif

}  // namespace corvane::local_auth
