#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/corvane_error.hpp"
#include "platform/json/json.hpp"

namespace corvane::xpc {

struct ClientOptions {
    // After an interruption the next call connects anew: a drop of an accepted connection (4097),
    // a connection that ended before it was accepted (4099; a server that went away while it
    // admitted this client looks on the socket like one that refused it, so a refused client tries
    // again on its next call too), or a connect that found nothing listening (4099). Without it,
    // the first of these ends the connection for good; invalidate() always does.
    bool reconnectAfterInterruption = false;
};

// What a blocking call ends with: the reply box, pre-filled with the caller's refusal and replaced
// by the reply when one arrived in time, and the connection error when the error path ran.
struct WaitedReply {
    // False when the deadline passed before either callback ran.
    bool answered = false;
    Json reply;
    std::optional<CorvaneError> error;
    // False when the deadline passed before the call was written to the service: it never left.
    bool written = false;
};

// A client's connection to one service. Construction does not connect: the first call does, so a
// missing service shows as errors of the calls, never at construction. Any number of calls may be
// outstanding at once; their replies are matched by id in any order. For each call exactly one of
// its two callbacks runs, once, on the connection's own serial executor: the reply callback with
// the reply dictionary, or the error callback with a connection error ("NSCocoaErrorDomain"
// 4099 never accepted or invalidated, 4097 dropped after acceptance, 4101 an unknown method or an
// undecodable reply; or the encoding error of an argument that cannot be sent).
class ClientConnection {
public:
    using ReplyCallback = std::function<void(const Json& reply)>;
    using ErrorCallback = std::function<void(const CorvaneError& error)>;

    // The service's socket (serviceSocketPath).
    static std::unique_ptr<ClientConnection> toService(const std::string& serviceName, ClientOptions options = {});
    static std::unique_ptr<ClientConnection> atPath(const std::string& socketPath, ClientOptions options = {});

    // Invalidates: outstanding calls get their error callbacks, which run before this returns.
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Sends a call (`argument` none for a method that takes nothing) and returns once it is written,
    // with no limit on the connect or the write.
    void send(const std::string& method, const std::optional<Json>& argument, ReplyCallback onReply,
              ErrorCallback onError);

    // Sends a call and blocks until a callback ran or the injected clock reaches `steadyDeadline`
    // (kNoDeadline: no limit). The connect and the write count against that deadline too: a
    // server that accepts but does not read (stopped, frozen, busy) times the call out like a
    // silent one, and the connection, cut inside a frame, ends. The box is shared with the callbacks, so a reply after the deadline
    // only fills a box nobody reads. Never called from a callback of this connection: the
    // callbacks run on the executor that call would block.
    WaitedReply sendAndWait(const std::string& method, const std::optional<Json>& argument,
                            const Json& prefilledRefusal, std::int64_t steadyDeadline);

    // Ends the connection for good: outstanding and later calls get 4099.
    void invalidate();

    struct Impl;

private:
    explicit ClientConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::xpc
