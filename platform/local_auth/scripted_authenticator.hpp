#pragma once

#ifdef CORVANE_TESTING

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/local_auth/local_authentication.hpp"

namespace corvane::local_auth {

// What the scripted device owner does at the next prompt.
enum class ScriptedOwnerAnswer {
    approve,
    deny,         // fails with authenticationFailed
    cancel,       // fails with userCanceled
    unavailable,  // the policy cannot be evaluated (policyUnavailable)
};

// Test builds only: answers prompts from a script instead of asking anyone. `withError` false
// makes a failing answer carry no error, as some services reply.
class ScriptedDeviceOwnerAuthenticator final : public DeviceOwnerAuthenticator {
public:
    void push(ScriptedOwnerAnswer answer, bool withError = true);

    PolicyResult canEvaluatePolicy(AuthenticationPolicy policy) override;
    PolicyResult evaluatePolicy(AuthenticationPolicy policy, const std::string& reason) override;

    // The reasons the prompts were shown with, in order.
    std::vector<std::string> promptedReasons() const;

private:
    struct Step {
        ScriptedOwnerAnswer answer;
        bool withError;
    };
    mutable std::mutex lock_;
    std::deque<Step> script_;
    std::vector<std::string> reasons_;
};

// Installs a fresh scripted authenticator for the life of the object.
class ScopedScriptedDeviceOwner {
public:
    ScopedScriptedDeviceOwner();
    ~ScopedScriptedDeviceOwner();
    ScopedScriptedDeviceOwner(const ScopedScriptedDeviceOwner&) = delete;
    ScopedScriptedDeviceOwner& operator=(const ScopedScriptedDeviceOwner&) = delete;
    ScriptedDeviceOwnerAuthenticator& operator*() { return *scripted_; }
    ScriptedDeviceOwnerAuthenticator* operator->() { return scripted_.get(); }

private:
    std::shared_ptr<ScriptedDeviceOwnerAuthenticator> scripted_;
    std::shared_ptr<DeviceOwnerAuthenticator> previous_;
};

}  // namespace corvane::local_auth

#endif
