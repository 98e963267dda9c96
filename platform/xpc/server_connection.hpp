#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/serial_executor.hpp"
#include "platform/json/json.hpp"
#include "platform/xpc/exported_interface.hpp"
#include "platform/unique_fd.hpp"
#include "platform/xpc/peer_process.hpp"

namespace corvane::xpc {

struct ListenerState;

// How long one frame to a peer may take to be written. The peers are this user's own programs,
// each reading on a thread of its own: even the largest frame drains in well under a second on a
// loaded machine. A peer that has not taken a whole frame in this time has stopped reading
// (stopped, hung, or hostile), and the writer must not wait on it longer: it holds the
// connection's write lock and, for a parked reply, another connection's executor. The
// connection is then invalidated.
inline constexpr std::int64_t kXpcFrameWriteLimitMilliseconds = 5'000;

// How long the rest of a frame may take to arrive once its first byte has. A peer writes each frame
// at once from a thread of its own, and even the largest frame crosses a local socket in well under
// a second on a loaded machine. A frame begun and not finished in this time comes from a peer
// that stopped writing (stopped, hung, or hostile), which would otherwise hold the connection,
// the frame's buffer and the connection's threads for good: the connection is invalidated and
// a line logged.
inline constexpr std::int64_t kXpcFrameArrivalLimitMilliseconds = 5'000;

// One accepted peer. Its calls run one at a time, in arrival order, on the connection's own
// serial executor (its own thread); a handler may return without replying and answer later
// through its ReplyHandle. When the peer goes (end of stream, a socket error, a malformed or
// oversized frame) or the server invalidates it, calls not yet started are dropped and the
// invalidation handler runs once on the executor after the running handler returns.
class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
public:
    ServerConnection(UniqueFd socket, PeerProcess peer, std::shared_ptr<ListenerState> listener);
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    const PeerProcess& peer() const { return peer_; }
    pid_t processIdentifier() const { return peer_.pid(); }

    // Set by the listener's delegate while it accepts the connection; not changed afterwards.
    void setExportedInterface(ExportedInterface interface);
    void setInvalidationHandler(std::function<void()> handler);

    // Ends the connection from this side; the invalidation handler runs as when the peer goes.
    // Safe from any thread and never waits, not even for a write in progress, which then fails.
    void invalidate();
    bool isValid() const { return !invalid_.load(); }
    // Whether the calling thread is this connection's executor.
    bool isOnExecutor() const { return executor_->isCurrent(); }

    // The connection's life, run on its own reader thread by the listener: acceptance by
    // `accept`, then the first frame, then reading calls until the end.
    void run(const std::function<bool(ServerConnection&)>& accept);

private:
    friend class ReplyHandle;

    bool sendFrame(const Json& frame);
    bool sendEncodedFrame(const std::string& bytes);
    bool sendReply(std::int64_t callId, const Json& reply);
    bool sendReplyInvalid(std::int64_t callId);
    // Takes the frame's argument out of `frame`.
    bool serveFrame(Json& frame);
    void finish();

    // Held for the whole of a frame's write, so frames never interleave; a write is bounded in
    // time, and nothing else waits under it.
    std::mutex writeMutex_;
    // Open for the life of the object (never reset), so invalidate() can shut it down without a
    // lock from any thread.
    const UniqueFd socket_;
    PeerProcess peer_;
    std::shared_ptr<ListenerState> listener_;
    std::shared_ptr<dispatch::SerialExecutor> executor_;
    std::atomic<bool> invalid_{false};
    // Written during acceptance on the reader thread, then read on the executor only.
    std::shared_ptr<const ExportedInterface> interface_;
    std::function<void()> invalidationHandler_;
};

}  // namespace corvane::xpc
