/*
 * Tests two ways of authenticating the device owner: through a pkcheck program, and through
 * LocalAuthenticationContext with scripted answers. FakePolkit writes a shell script and binds a
 * socket in a temporary directory, and authenticators are built from paths there. The script's
 * exit status is then compared with the policy result, and the arguments file it writes shows what
 * was run, or that nothing was. The context test queues its answers first and afterwards reads
 * which reasons were prompted.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/local_auth/local_authentication.hpp"
#include "platform/local_auth/polkit_authenticator.hpp"
#include "platform/local_auth/scripted_authenticator.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::local_auth {
namespace {

using testing::readTextFile;
using testing::TemporaryDirectory;
using testing::writeTextFile;

constexpr auto kDeviceOwner = AuthenticationPolicy::deviceOwnerAuthentication;

// A result without an error reads as 0, so callers can compare codes without first checking that
// an error is present.
std::int64_t codeOf(const PolicyResult& result) { return result.error ? result.error->code() : 0; }

// A stand-in pkcheck that records its arguments, prints to both outputs and exits as told, and a
// socket where the system bus would be.
class FakePolkit {
public:
    FakePolkit() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string socketPath = directory.file("bus");
        // Copying at most one byte less than the array keeps the last zero from the
        // initialisation, so the path is terminated whatever its length.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The socket is bound but never listens, so a connection to it would be refused. The first
        // test still expects the policy to be available, so availability cannot depend on
        // connecting.
        EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~FakePolkit() { close(socket_); }

    PolkitDeviceOwnerAuthenticator exitingWith(int status) {
        // printf reuses its format for each argument, which gives one per line, and the single >
        // replaces what an earlier run recorded. The script's path is the same for every status,
        // so an authenticator made earlier runs the newest script too.
        writeTextFile(directory.file("pkcheck"),
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + directory.file("arguments") +
                          "'\necho leaked\necho leaked >&2\nexit " + std::to_string(status) + "\n",
                      0700);
        return PolkitDeviceOwnerAuthenticator(directory.file("pkcheck"), directory.file("bus"));
    }
    std::string arguments() const { return readTextFile(directory.file("arguments")); }

    TemporaryDirectory directory;

private:
    int socket_ = -1;
};

TEST(PolkitAuthenticator, RunsPkcheckForThisProcessAndMapsItsAnswer) {
    FakePolkit polkit;
    const struct {
        int exitStatus;
        bool success;
        // Not compared for the successful case, so its empty initialiser there carries no meaning.
        LocalAuthenticationErrorCode code;
    } cases[] = {
        {0, true, {}},
        {1, false, LocalAuthenticationErrorCode::authenticationFailed},
        {2, false, LocalAuthenticationErrorCode::notInteractive},
        {3, false, LocalAuthenticationErrorCode::userCanceled},
        {127, false, LocalAuthenticationErrorCode::systemFailure},
    };
    for (const auto& c : cases) {
        auto authenticator = polkit.exitingWith(c.exitStatus);
        // Holds for every exit status in the table: a refusal shows only once the policy is
        // evaluated.
        EXPECT_TRUE(authenticator.canEvaluatePolicy(kDeviceOwner).success);
        PolicyResult result = authenticator.evaluatePolicy(kDeviceOwner, "Set up this Mac as a Corvane requester");
        EXPECT_EQ(result.success, c.success) << c.exitStatus;
        if (!c.success) {
            // Stops the test here if there is no error, because the next lines dereference it.
            ASSERT_TRUE(result.error) << c.exitStatus;
            EXPECT_EQ(result.error->domain(), kLocalAuthenticationErrorDomain);
            EXPECT_EQ(result.error->code(), static_cast<std::int64_t>(c.code)) << c.exitStatus;
        }
        // The process named is this test itself: for pid 1234 the line after --process is 1234.
        // The reason given to evaluatePolicy is not among the arguments.
        EXPECT_EQ(polkit.arguments(), "--action-id\napp.corvane.requester.authenticate-device-owner\n--process\n" +
                                          std::to_string(getpid()) + "\n--allow-user-interaction\n");
    }
}

TEST(PolkitAuthenticator, WithoutPkcheckOrBusThePolicyCannotBeEvaluated) {
    FakePolkit polkit;
    // Called only to write the script; the returned authenticator is dropped. noBus below then
    // lacks nothing but its socket, and noPkcheck nothing but its program.
    polkit.exitingWith(0);
    PolkitDeviceOwnerAuthenticator noPkcheck(polkit.directory.file("missing"), polkit.directory.file("bus"));
    PolkitDeviceOwnerAuthenticator noBus(polkit.directory.file("pkcheck"), polkit.directory.file("no-bus"));
    for (auto* authenticator : {&noPkcheck, &noBus}) {
        EXPECT_EQ(codeOf(authenticator->canEvaluatePolicy(kDeviceOwner)),
                  static_cast<std::int64_t>(LocalAuthenticationErrorCode::policyUnavailable));
        // Evaluating anyway does not run anything.
        EXPECT_EQ(codeOf(authenticator->evaluatePolicy(kDeviceOwner, "reason")),
                  static_cast<std::int64_t>(LocalAuthenticationErrorCode::policyUnavailable));
    }
    EXPECT_EQ(access(polkit.directory.file("arguments").c_str(), F_OK), -1);
}

TEST(AuthenticationContext, AuthenticatesOnApprovalAndNeverPromptsWhenNotInteractive) {
    ScopedScriptedDeviceOwner owner;
    // Two approvals are queued although one prompt is expected, so the silent context would find
    // an answer waiting if it did prompt, and the checks below would show it.
    owner->push(ScriptedOwnerAnswer::approve);
    owner->push(ScriptedOwnerAnswer::approve);

    LocalAuthenticationContext silent;
    silent.setInteractionNotAllowed(true);
    PolicyResult refused = silent.evaluatePolicy(kDeviceOwner, "reason");
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(codeOf(refused), static_cast<std::int64_t>(LocalAuthenticationErrorCode::notInteractive));
    EXPECT_FALSE(silent.isAuthenticated());
    EXPECT_TRUE(owner->promptedReasons().empty());

    LocalAuthenticationContext context;
    EXPECT_FALSE(context.isAuthenticated());
    EXPECT_TRUE(context.evaluatePolicy(kDeviceOwner, "Erase").success);
    EXPECT_TRUE(context.isAuthenticated());
    // Only the second context's reason is recorded; the silent one's "reason" must not appear
    // before it.
    EXPECT_EQ(owner->promptedReasons(), std::vector<std::string>{"Erase"});
}

}  // namespace
}  // namespace corvane::local_auth
