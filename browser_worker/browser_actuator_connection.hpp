#pragma once

// The worker's one link to the actuator's browser actuator service. Thread contract: any thread
// may call (the input loop, the actions queue, the observation retry); each call has its own reply
// box, and the connection's callbacks only fill a box and wake its caller. The connection is made
// once and never made again: after it fails, every later call fails too.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/json/json.hpp"
#include "platform/xpc/client_connection.hpp"

namespace corvane::browser_worker {

// The methods of the browser actuator service.
namespace selector {
inline constexpr const char* kBrowserHello = "browserHello:withReply:";
inline constexpr const char* kUpsertBrowserContext = "upsertBrowserContext:withReply:";
inline constexpr const char* kClearBrowserContext = "clearBrowserContext:withReply:";
inline constexpr const char* kParkBrowserAction = "parkBrowserAction:withReply:";
inline constexpr const char* kAcknowledgeBrowserAction = "acknowledgeBrowserAction:withReply:";
inline constexpr const char* kObserveBrowserAction = "observeBrowserAction:withReply:";
inline constexpr const char* kStoreBrowserWriteback = "storeBrowserWriteback:withReply:";
inline constexpr const char* kAuthorizeBrowserAction = "authorizeBrowserAction:withReply:";
inline constexpr const char* kOpenPackage = "openPackage:withReply:";
inline constexpr const char* kProtectWriteback = "protectWriteback:withReply:";
}  // namespace selector

// The runner facts an acknowledgement carries; absent ones are sent as null.
struct RunnerFacts {
    std::optional<std::string> runnerStatus;
    std::optional<bool> passwordCleared;
    std::optional<bool> botCheck;
    std::optional<bool> loginRejected;
};

class BrowserActuatorConnection {
public:
    // Calls go to `connection`; `replyWaitMilliseconds` bounds every call but the park.
    BrowserActuatorConnection(std::unique_ptr<xpc::ClientConnection> connection, std::int64_t replyWaitMilliseconds);
    // The actuator's own service.
    static std::unique_ptr<BrowserActuatorConnection> toActuator(std::int64_t replyWaitMilliseconds);

    // The generic call: the reply when `authorized` is true, or when its `type` is one of
    // `forwardingNonFatalReplyTypes` (logged); otherwise worker error 4 (stage
    // browser_not_admitted) whose check says why.
    Json call(std::int64_t steadyDeadline, const std::set<std::string>& forwardingNonFatalReplyTypes,
              const std::string& method, const Json& request);
    // An exact-use step: the reply when `authorized` is true; otherwise worker error 9 (stage
    // secret_use_not_authorized), which never says why.
    Json exactUseCall(const std::string& method, const Json& request);

    // The long poll for the next action: `completion` runs exactly once, with the reply or with
    // none (refusal of the connection, a reply that is no object), on the connection's thread.
    void park(const std::string& browserChannelID, std::function<void(std::optional<Json>)> completion);

    // The opened value (untrimmed); worker error 5 when the reply holds none.
    std::string open(const Json& openRequest, const Json& executionPayload, const Json& observedBrowserContext);
    void authorize(const std::string& jobID, const Json& executionPayload, const Json& observedBrowserContext);
    // Protects `generated` under the job's writeback plan, then stores the protected package.
    void store(const std::string& jobID, const std::string& generated, const Json& destination, const Json& observed,
               const Json& job);
    void acknowledge(const std::string& actionID, const std::string& stage, const std::string& browserAction,
                     const RunnerFacts& facts = {});
    void observe(const std::string& actionID, const Json& observations);
    // A hello or a context message relayed unchanged; a diagnostic answered here, logged.
    Json submitBrowserMessage(const Json& message);

    std::int64_t replyWaitMilliseconds() const { return replyWaitMilliseconds_; }

private:
    std::int64_t defaultDeadline() const;

    std::unique_ptr<xpc::ClientConnection> connection_;
    std::int64_t replyWaitMilliseconds_;
};

// The reason a connection error is logged with.
std::string connectionErrorReason(const CorvaneError& error);

}  // namespace corvane::browser_worker
