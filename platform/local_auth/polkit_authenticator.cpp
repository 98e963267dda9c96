#include "platform/local_auth/polkit_authenticator.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/corvane_error.hpp"
#include "platform/process/child_runner.hpp"

namespace corvane::local_auth {

namespace {

// pkcheck's documented exit statuses.
constexpr int kPkcheckAuthorized = 0;
constexpr int kPkcheckNotAuthorized = 1;
constexpr int kPkcheckNoInteraction = 2;
constexpr int kPkcheckDismissed = 3;

PolicyResult failure(LocalAuthenticationErrorCode code, const std::string& description) {
    return {false, localAuthenticationError(code, description)};
}

// The device owner answers polkit's prompt in this time or the check fails: long enough to read
// and type a password, and a prompt left open does not hold the caller for ever.
constexpr std::chrono::minutes kPromptAnswerLimit{5};

// Runs the program with exactly these arguments (no shell, nothing from the environment chooses
// what runs), its input empty and its output discarded so nothing it prints can reach our own,
// and default signal handling. Returns the exit status, or -1 when it could not run or did not
// exit normally.
int runWithFixedArguments(const std::string& program, const std::vector<std::string>& arguments) {
    try {
        process::OpenedExecutable executable = process::openExecutable(program);
        process::ChildEnvironment environment;
        environment.set("PATH", "/usr/bin:/bin");
        environment.set("LC_ALL", "C");
        process::ChildRequest request;
        request.program = executable.fd.get();
        request.arguments.push_back(program);
        request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
        request.environment = &environment.entries();
        request.deadline = kPromptAnswerLimit;
        process::ChildOutcome outcome = process::runChild(request);
        return outcome.ending == process::ChildOutcome::Ending::exited ? outcome.exitStatus : -1;
    } catch (const CorvaneError&) {
        return -1;
    }
}

}  // namespace

PolkitDeviceOwnerAuthenticator::PolkitDeviceOwnerAuthenticator(std::string pkcheckPath, std::string systemBusSocket)
    : pkcheckPath_(std::move(pkcheckPath)), systemBusSocket_(std::move(systemBusSocket)) {}

PolicyResult PolkitDeviceOwnerAuthenticator::canEvaluatePolicy(AuthenticationPolicy policy) {
    if (policy != AuthenticationPolicy::deviceOwnerAuthentication) {
        return failure(LocalAuthenticationErrorCode::policyUnavailable, "unknown authentication policy");
    }
    if (access(pkcheckPath_.c_str(), X_OK) != 0) {
        return failure(LocalAuthenticationErrorCode::policyUnavailable,
                       "device-owner authentication cannot be evaluated: pkcheck is not installed");
    }
    struct stat status {};
    if (stat(systemBusSocket_.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return failure(LocalAuthenticationErrorCode::policyUnavailable,
                       "device-owner authentication cannot be evaluated: polkit is not reachable");
    }
    return {true, std::nullopt};
}

PolicyResult PolkitDeviceOwnerAuthenticator::evaluatePolicy(AuthenticationPolicy policy, const std::string&) {
    // polkit shows the message of its action file; the reason stays with the context.
    PolicyResult possible = canEvaluatePolicy(policy);
    if (!possible.success) return possible;
    int exitStatus = runWithFixedArguments(
        pkcheckPath_, {"--action-id", kDeviceOwnerPolkitAction, "--process", std::to_string(getpid()),
                       "--allow-user-interaction"});
    switch (exitStatus) {
        case kPkcheckAuthorized:
            return {true, std::nullopt};
        case kPkcheckNotAuthorized:
            return failure(LocalAuthenticationErrorCode::authenticationFailed,
                           "the device owner could not be authenticated");
        case kPkcheckNoInteraction:
            return failure(LocalAuthenticationErrorCode::notInteractive,
                           "no authentication agent could ask the device owner");
        case kPkcheckDismissed:
            return failure(LocalAuthenticationErrorCode::userCanceled, "the device owner dismissed the prompt");
        default:
            return failure(LocalAuthenticationErrorCode::systemFailure, "the authentication service failed");
    }
}

}  // namespace corvane::local_auth
