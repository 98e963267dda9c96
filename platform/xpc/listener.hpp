#pragma once

#include <memory>
#include <string>

#include "platform/xpc/server_connection.hpp"

namespace corvane::xpc {

// Decides on each new connection of another process of this user, before any of its calls is
// read: it sets the exported interface and the invalidation handler and gives true, or gives
// false and the connection is closed unread. It runs on the new connection's own thread, off the
// accept loop, so it may take its time (hashing a large executable) and several may run at once.
class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    virtual bool shouldAcceptNewConnection(ServerConnection& connection) = 0;
    // Told on the accept loop's thread when a connection is closed unread because its peer's user
    // already holds kMaximumConnectionsPerPeerUser; says so where the service keeps its diagnostics.
    virtual void connectionRefusedOverLimit(const PeerProcess& peer) { (void)peer; }
};

// Connections one user's processes may hold open (or have being decided on) at once; more are
// closed unread. Each holds a thread and may wait for a measurement of the runtime, and any process
// of the user can open them, so their number is bounded; an agent host's controllers and browser
// workers hold one each, far below it.
inline constexpr std::size_t kMaximumConnectionsPerPeerUser = 256;

// One service socket. Accepts connections, refuses peers of another user before the delegate sees
// them, pins each peer's process, and runs each connection on its own threads.
class Listener {
public:
    // The service's listener: the socket systemd passed when it started this process for the
    // service's socket unit, else a socket of its own at serviceSocketPath(serviceName).
    static std::unique_ptr<Listener> forService(const std::string& serviceName, std::shared_ptr<ListenerDelegate> delegate);
    // A listener on a socket of its own at `socketPath`: the directory is made private (0700) and
    // checked, a stale socket left by an earlier run is replaced, and the socket is made 0600
    // before it listens. Throws "CorvaneXPC" errors.
    static std::unique_ptr<Listener> atPath(const std::string& socketPath, std::shared_ptr<ListenerDelegate> delegate);

    // Stops, then removes its own socket file.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Starts accepting.
    void resume();
    // Stops accepting, invalidates every connection and waits until each has finished (its
    // running handler and its invalidation handler returned). Not from a handler of its own
    // connections, whose end it would wait for.
    void stop();

    // Connections accepted or being decided on, not yet finished.
    std::size_t connectionCount() const;

    struct Impl;

private:
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::xpc
