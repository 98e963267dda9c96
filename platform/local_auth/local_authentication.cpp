/*
 * Keeps each authentication context's state behind its own mutex and passes policy questions to
 * one authenticator shared by the process, which is created when first asked for. An evaluation
 * checks the context's interaction flag, then prompts through the authenticator, and records a
 * success in the context. authenticatorLock guards only the choice of authenticator, so neither
 * lock is held while an authenticator answers.
 */
#include "platform/local_auth/local_authentication.hpp"

#include "platform/local_auth/polkit_authenticator.hpp"

#ifdef CORVANE_TESTING
#include <cstdlib>
#include <sstream>

#include "platform/local_auth/scripted_authenticator.hpp"
#endif

namespace corvane::local_auth {

namespace {

std::mutex authenticatorLock;
// Null until the first currentDeviceOwnerAuthenticator call, and again after a test installs null;
// the next call then fills it.
std::shared_ptr<DeviceOwnerAuthenticator> installedAuthenticator;

}  // namespace

CorvaneError localAuthenticationError(LocalAuthenticationErrorCode code, const std::string& description) {
    return CorvaneError(kLocalAuthenticationErrorDomain, static_cast<std::int64_t>(code), description);
}

bool LocalAuthenticationContext::interactionNotAllowed() const {
    std::lock_guard guard(lock_);
    return interactionNotAllowed_;
}

void LocalAuthenticationContext::setInteractionNotAllowed(bool value) {
    std::lock_guard guard(lock_);
    interactionNotAllowed_ = value;
}

bool LocalAuthenticationContext::isAuthenticated() const {
    std::lock_guard guard(lock_);
    return authenticated_;
}

// Returns a copy made under the lock, so a later setLocalizedReason cannot change what the caller
// holds.
std::string LocalAuthenticationContext::localizedReason() const {
    std::lock_guard guard(lock_);
    return localizedReason_;
}

void LocalAuthenticationContext::setLocalizedReason(std::string reason) {
    std::lock_guard guard(lock_);
    localizedReason_ = std::move(reason);
}

PolicyResult LocalAuthenticationContext::canEvaluatePolicy(AuthenticationPolicy policy) const {
    return currentDeviceOwnerAuthenticator()->canEvaluatePolicy(policy);
}

PolicyResult LocalAuthenticationContext::evaluatePolicy(AuthenticationPolicy policy, const std::string& reason) {
    // Read once, before the prompt: forbidding interaction while a prompt is open does not end
    // that prompt.
    if (interactionNotAllowed()) {
        return {false, localAuthenticationError(LocalAuthenticationErrorCode::notInteractive,
                                                "interaction is not allowed on this authentication context")};
    }
    // The lock is not held while the owner is asked: the prompt may take minutes.
    PolicyResult result = currentDeviceOwnerAuthenticator()->evaluatePolicy(policy, reason);
    // A failure leaves authenticated_ as it was, so an approval given earlier on this context
    // still stands.
    if (result.success) {
        std::lock_guard guard(lock_);
        authenticated_ = true;
    }
    return result;
}

#ifdef CORVANE_TESTING
namespace {

// Test builds only: black-box tests of the programs script the device owner through
// CORVANE_TEST_DEVICE_OWNER, a comma-separated list of approve, deny, cancel and unavailable.
std::shared_ptr<DeviceOwnerAuthenticator> environmentScriptedAuthenticator() {
    const char* script = std::getenv("CORVANE_TEST_DEVICE_OWNER");
    if (script == nullptr) return nullptr;
    auto scripted = std::make_shared<ScriptedDeviceOwnerAuthenticator>();
    std::stringstream answers(script);
    std::string answer;
    // Words must match exactly: "approve, deny" queues approve and then unavailable, because the
    // second word starts with a space. A variable that is set but empty queues nothing, and the
    // scripted owner then denies every prompt.
    while (std::getline(answers, answer, ',')) {
        if (answer == "approve") scripted->push(ScriptedOwnerAnswer::approve);
        else if (answer == "deny") scripted->push(ScriptedOwnerAnswer::deny);
        else if (answer == "cancel") scripted->push(ScriptedOwnerAnswer::cancel);
        else scripted->push(ScriptedOwnerAnswer::unavailable);
    }
    return scripted;
}

}  // namespace
#endif

std::shared_ptr<DeviceOwnerAuthenticator> currentDeviceOwnerAuthenticator() {
    std::lock_guard guard(authenticatorLock);
#ifdef CORVANE_TESTING
    // Tried before polkit, which is the choice only when the variable is unset. The result is
    // kept, so the whole process uses up one script instead of starting it again at each call.
    if (!installedAuthenticator) installedAuthenticator = environmentScriptedAuthenticator();
#endif
    if (!installedAuthenticator) installedAuthenticator = std::make_shared<PolkitDeviceOwnerAuthenticator>();
    return installedAuthenticator;
}

#ifdef CORVANE_TESTING
std::shared_ptr<DeviceOwnerAuthenticator> installDeviceOwnerAuthenticatorForTesting(
    std::shared_ptr<DeviceOwnerAuthenticator> authenticator) {
    std::lock_guard guard(authenticatorLock);
    // Null when no authenticator had been installed or created yet.
    auto previous = std::move(installedAuthenticator);
    installedAuthenticator = std::move(authenticator);
    return previous;
}
#endif

}  // namespace corvane::local_auth
