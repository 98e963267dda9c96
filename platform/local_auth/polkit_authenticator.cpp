#include "platform/local_auth/polkit_authenticator.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

// Runs the program with exactly these arguments (no shell, nothing from the environment chooses
// what runs), its standard streams on /dev/null so nothing it prints can reach our own output,
// and default signal handling. Returns the exit status, or -1 when it could not run or did not
// exit normally.
int runWithFixedArguments(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char locale[] = "LC_ALL=C";
    char* envp[] = {path, locale, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    bool prepared = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    prepared = prepared && posix_spawnattr_setsigmask(&attributes, &noSignals) == 0 &&
               posix_spawnattr_setsigdefault(&attributes, &allSignals) == 0 &&
               posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    pid_t child = -1;
    int spawned = prepared ? posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp) : -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return -1;

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
