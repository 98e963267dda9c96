/*
 * Plays the device owner from a queue: push adds answers at the back and policy calls take them
 * from the front, under one lock. A prompt uses up one answer, while a policy question uses one
 * only if it is unavailable. The scoped object puts such a queue in force for the whole process
 * and restores the former authenticator when it ends, so nested scopes must end in reverse order.
 */
#include "platform/local_auth/scripted_authenticator.hpp"

namespace corvane::local_auth {

void ScriptedDeviceOwnerAuthenticator::push(ScriptedOwnerAnswer answer, bool withError) {
    std::lock_guard guard(lock_);
    script_.push_back({answer, withError});
}

PolicyResult ScriptedDeviceOwnerAuthenticator::canEvaluatePolicy(AuthenticationPolicy) {
    std::lock_guard guard(lock_);
    // With unavailable and approve queued, the first question fails and removes its step; the
    // second succeeds and leaves approve for the prompt.
    if (!script_.empty() && script_.front().answer == ScriptedOwnerAnswer::unavailable) {
        Step step = script_.front();
        script_.pop_front();
        if (!step.withError) return {false, std::nullopt};
        return {false, localAuthenticationError(LocalAuthenticationErrorCode::policyUnavailable,
                                                "device-owner authentication cannot be evaluated")};
    }
    return {true, std::nullopt};
}

PolicyResult ScriptedDeviceOwnerAuthenticator::evaluatePolicy(AuthenticationPolicy, const std::string& reason) {
    std::lock_guard guard(lock_);
    // Recorded before the answer is chosen, so prompts that fail or find the script empty are
    // listed too.
    reasons_.push_back(reason);
    // An empty script is a device owner who never says yes.
    Step step = script_.empty() ? Step{ScriptedOwnerAnswer::deny, true} : script_.front();
    if (!script_.empty()) script_.pop_front();
    switch (step.answer) {
        case ScriptedOwnerAnswer::approve:
            return {true, std::nullopt};
        case ScriptedOwnerAnswer::cancel:
            if (!step.withError) return {false, std::nullopt};
            return {false, localAuthenticationError(LocalAuthenticationErrorCode::userCanceled,
                                                    "the device owner dismissed the prompt")};
        case ScriptedOwnerAnswer::unavailable:
            if (!step.withError) return {false, std::nullopt};
            return {false, localAuthenticationError(LocalAuthenticationErrorCode::policyUnavailable,
                                                    "device-owner authentication cannot be evaluated")};
        case ScriptedOwnerAnswer::deny:
        default:
            if (!step.withError) return {false, std::nullopt};
            return {false, localAuthenticationError(LocalAuthenticationErrorCode::authenticationFailed,
                                                    "the device owner could not be authenticated")};
    }
}

std::vector<std::string> ScriptedDeviceOwnerAuthenticator::promptedReasons() const {
    std::lock_guard guard(lock_);
    return reasons_;
}

// Members are built in declaration order, so scripted_ exists before it is installed to obtain
// previous_.
ScopedScriptedDeviceOwner::ScopedScriptedDeviceOwner()
    : scripted_(std::make_shared<ScriptedDeviceOwnerAuthenticator>()),
      previous_(installDeviceOwnerAuthenticatorForTesting(scripted_)) {}

// previous_ may be null; the next currentDeviceOwnerAuthenticator call then chooses afresh.
ScopedScriptedDeviceOwner::~ScopedScriptedDeviceOwner() { installDeviceOwnerAuthenticatorForTesting(previous_); }

}  // namespace corvane::local_auth
