#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::testing {

// The development core (tools/development-core) as a child process on an ephemeral loopback port,
// with a fresh state directory, started for tests, for the life of the object. Its control routes
// (/_dev/) are reached through the small methods below, with the control token it wrote into its
// state directory.
class DevelopmentCore {
public:
    // With `https`, it serves TLS under a throw-away CA whose certificate is caPath().
    explicit DevelopmentCore(bool https = false);
    // Started as the run command starts it, without the test routes: corvane-development-confined-node
    // opens the listening socket on a free loopback port and runs `setsid env -i HOME=... LANG=C.UTF-8
    // PATH=... node core.mjs --state-dir DIR --listening-descriptor 3`.
    struct AsTheRunCommandStartsIt {};
    explicit DevelopmentCore(AsTheRunCommandStartsIt);
    ~DevelopmentCore();
    DevelopmentCore(const DevelopmentCore&) = delete;
    DevelopmentCore& operator=(const DevelopmentCore&) = delete;

    const std::string& url() const { return url_; }
    std::string caPath() const { return stateDirectory() + "/ca.pem"; }
    std::string stateDirectory() const { return state_.file("state"); }
    // The first line the core printed about itself.
    const std::string& banner() const { return banner_; }

    // How long the core's machine sessions last unless a test says otherwise.
    static constexpr std::int64_t kDefaultSessionLifetimeMillis = 900000;
    // The machine the core has enrolled: its seeded id, machine public key (standard base64), the
    // audience and tenant its proofs must name, how long its sessions last, and, when given, the
    // exact-use key ({public_key, key_id, key_fingerprint}) its vault wraps the vault key to.
    void registerMachine(const std::string& seededMachineId, const std::string& machinePublicKey,
                         const std::string& audience, const std::string& tenantId,
                         std::int64_t sessionLifetimeMillis = kDefaultSessionLifetimeMillis,
                         const Json& exactUseKey = nullptr);
    // Tells the core that the vault approved `profileId` for `actorId` on the enrolled machine, as
    // a test's own signer device did: the core answers agent requests of approved profiles only.
    void approveProfile(const std::string& profileId, const std::string& actorId);
    // Gives the core's browser authorizer the bindings of the enrolled machine's lifecycle
    // `record`, for the browser profile authorizations it signs.
    void bindBrowserAuthorizer(const Json& record, const std::string& seededMachineId, const std::string& tenantId);
    // The next answer of one route: {path, method?, status?, body?, raw?, pad_to_bytes?, delay_ms?,
    // drop?, location?}.
    void script(const Json& answer);
    void setClock(std::int64_t nowMillis);
    // Every machine request it received, oldest first, with its verdict.
    Json journal();
    // The secret-action requests it recorded.
    Json secretActions();

    // One control request; the reply object.
    Json control(const std::string& method, const std::string& path, const Json& body = nullptr);

    // The core's process, for a benchmark that reads its processor time.
    pid_t pid() const { return pid_; }

private:
    void start(const std::string& program, const std::vector<std::string>& arguments);
    void stop();

    TemporaryDirectory state_;
    pid_t pid_ = -1;
    int stdinWrite_ = -1;
    std::string url_;
    std::string banner_;
    std::string controlToken_;
};

}  // namespace corvane::testing
