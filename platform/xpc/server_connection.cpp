#include "platform/xpc/server_connection.hpp"

#include <sys/socket.h>

#include <csignal>
#include <cstdlib>

#include <limits>

#include "platform/corvane_error.hpp"
#include "platform/clock/clock.hpp"
#include "platform/log/system_log.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/listener_state.hpp"
#include "platform/xpc/reply_handle.hpp"
#include "platform/xpc/xpc_error.hpp"

namespace corvane::xpc {

// ---- Reply handles

struct ReplyHandle::State {
    std::weak_ptr<ServerConnection> connection;
    std::int64_t callId = 0;
    std::atomic<bool> answered{false};
};

ReplyHandle::ReplyHandle(std::weak_ptr<ServerConnection> connection, std::int64_t callId)
    : state_(std::make_shared<State>()) {
    state_->connection = std::move(connection);
    state_->callId = callId;
}

bool ReplyHandle::reply(const Json& reply) const {
    if (!state_ || state_->answered.exchange(true)) return false;
    std::shared_ptr<ServerConnection> connection = state_->connection.lock();
    return connection && connection->sendReply(state_->callId, reply);
}

bool ReplyHandle::isAnswered() const { return !state_ || state_->answered.load(); }

bool ReplyHandle::connectionEnded() const {
    std::shared_ptr<ServerConnection> connection = state_ ? state_->connection.lock() : nullptr;
    return !connection || !connection->isValid();
}

void ReplyHandle::abandon() const {
    if (state_) state_->answered.store(true);
}

// ---- Connections

namespace {

constexpr const char* kXpcLogSubsystem = "app.corvane.requester.xpc";
constexpr const char* kXpcLogCategory = "connection";

// A call: exactly {"id", "method"} or {"id", "method", "argument"}, the id a signed 64-bit integer.
bool readCall(Json& frame, std::int64_t& id, std::string& method, Json*& argument) {
    std::size_t keys = frame.size();
    auto idValue = frame.find("id");
    auto methodValue = frame.find("method");
    auto argumentValue = frame.find("argument");
    if (idValue == frame.end() || methodValue == frame.end() || !methodValue->is_string()) return false;
    if (keys != (argumentValue == frame.end() ? 2u : 3u)) return false;
    if (idValue->is_number_integer() && !idValue->is_number_unsigned()) {
        id = idValue->get<std::int64_t>();
    } else if (idValue->is_number_unsigned() &&
               idValue->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        id = static_cast<std::int64_t>(idValue->get<std::uint64_t>());
    } else {
        return false;
    }
    method = methodValue->get<std::string>();
    argument = argumentValue == frame.end() ? nullptr : &*argumentValue;
    return true;
}

}  // namespace

ServerConnection::ServerConnection(UniqueFd socket, PeerProcess peer, std::shared_ptr<ListenerState> listener)
    : socket_(std::move(socket)),
      peer_(std::move(peer)),
      listener_(std::move(listener)),
      executor_(std::make_shared<dispatch::SerialExecutor>("app.corvane.requester.xpc-connection")) {}

ServerConnection::~ServerConnection() = default;

void ServerConnection::setExportedInterface(ExportedInterface interface) {
    interface_ = std::make_shared<const ExportedInterface>(std::move(interface));
}

void ServerConnection::setInvalidationHandler(std::function<void()> handler) {
    invalidationHandler_ = std::move(handler);
}

void ServerConnection::invalidate() {
    invalid_.store(true);
    // Without the write lock: a writer may hold it while it waits on a peer that stopped reading.
    // Shut down, not closed: the descriptor stays open for the life of the object, so the reader
    // thread ends on the resulting end of stream and a waiting writer fails at once.
    shutdown(socket_.get(), SHUT_RDWR);
}

bool ServerConnection::sendFrame(const Json& frame) { return sendEncodedFrame(encodeFrame(frame)); }

bool ServerConnection::sendEncodedFrame(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(writeMutex_);
    if (invalid_.load()) return false;
    if (writeFrame(socket_.get(), bytes, steadyDeadlineAfterMilliseconds(kXpcFrameWriteLimitMilliseconds))) return true;
    // A failed or overdue write leaves the stream cut inside a frame: end the connection, so the
    // reader sees the end too and the invalidation handler runs.
    invalidate();
    return false;
}

bool ServerConnection::sendReply(std::int64_t callId, const Json& reply) {
    if (!reply.is_object()) {
        sendReplyInvalid(callId);
        return false;
    }
    try {
        return sendEncodedFrame(encodeReplyFrame(callId, reply));
    } catch (const CorvaneError&) {
        // Not encodable, or above the cap: the caller learns that the reply was invalid, and the
        // answerer that its reply did not go out.
        sendReplyInvalid(callId);
        return false;
    }
}

bool ServerConnection::sendReplyInvalid(std::int64_t callId) {
    return sendFrame(Json{{"id", callId}, {"error", kXpcReplyInvalid}});
}

bool ServerConnection::serveFrame(Json& frame) {
    std::int64_t id = 0;
    std::string method;
    Json* argumentPointer = nullptr;
    if (!readCall(frame, id, method, argumentPointer)) return false;
    // Moved out of the frame, which is not used again: an argument can be a whole package.
    std::optional<Json> argument;
    if (argumentPointer != nullptr) argument = std::move(*argumentPointer);
    std::shared_ptr<ServerConnection> self = shared_from_this();
    executor_->post([self, id, method = std::move(method), argument = std::move(argument)] {
        ReplyHandle handle(self, id);
        // A call still queued when the connection ended is dropped; its handle answers nothing.
        if (self->invalid_.load()) {
            handle.abandon();
            return;
        }
        bool dispatched = false;
        try {
            dispatched = self->interface_ && self->interface_->dispatch(method, argument ? &*argument : nullptr, handle);
        } catch (...) {
            // Nothing may be thrown across a connection; an escaped error leaves the call to
            // its caller's time-out rather than ending the executor.
            dispatched = true;
        }
        if (!dispatched) {
            handle.abandon();
            self->sendReplyInvalid(id);
        }
    });
    return true;
}

void ServerConnection::run(const std::function<bool(ServerConnection&)>& accept) {
#ifdef CORVANE_TESTING
    // Black-box tests end a server at this moment: the process stops itself with a client's
    // connection taken and its admission begun, and the test kills it there.
    if (std::getenv("CORVANE_TEST_STOP_IN_ADMISSION") != nullptr) raise(SIGSTOP);
#endif
    bool accepted = false;
    if (!invalid_.load()) {
        try {
            accepted = accept(*this);
        } catch (...) {
            accepted = false;
        }
    }
    if (!accepted) {
        // Refused: closed without reading anything of it, and no invalidation handler.
        invalid_.store(true);
        interface_.reset();
        invalidationHandler_ = nullptr;
        shutdown(socket_.get(), SHUT_RDWR);
        std::lock_guard<std::mutex> guard(listener_->mutex);
        listener_->connections.erase(shared_from_this());
        listener_->changed.notify_all();
        return;
    }
    // The first frame tells the client it was accepted, so it can tell a refusal from a drop.
    bool open = sendFrame(Json{{"accepted", true}});
    while (open) {
        FrameReadResult frame = readFrame(socket_.get(), kXpcFrameArrivalLimitMilliseconds);
        if (frame.status == FrameReadStatus::overdue) {
            log::writeErrorRecord({kXpcLogSubsystem, kXpcLogCategory,
                                   "frame_rest_overdue pid=" + std::to_string(peer_.pid())});
        }
        open = frame.status == FrameReadStatus::frame && serveFrame(frame.object);
    }
    finish();
}

void ServerConnection::finish() {
    invalidate();
    std::shared_ptr<ServerConnection> self = shared_from_this();
    // Queued behind every call already posted: those not started are dropped (invalid_ is set),
    // the running one finishes first, then the handler runs once.
    executor_->post([self] {
        std::function<void()> handler = std::move(self->invalidationHandler_);
        self->invalidationHandler_ = nullptr;
        if (handler) {
            try {
                handler();
            } catch (...) {
            }
        }
        handler = nullptr;
        // Releases the exported object; the descriptor closes with the last holder of the object.
        self->interface_.reset();
        std::lock_guard<std::mutex> guard(self->listener_->mutex);
        self->listener_->connections.erase(self);
        self->listener_->changed.notify_all();
    });
}

}  // namespace corvane::xpc
