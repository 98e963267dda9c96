#include "platform/xpc/client_connection.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "platform/clock/clock.hpp"
#include "platform/dispatch/serial_executor.hpp"
#include "platform/unique_fd.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/socket_path.hpp"
#include "platform/xpc/xpc_error.hpp"

namespace corvane::xpc {

namespace {

struct PendingCall {
    ClientConnection::ReplyCallback onReply;
    ClientConnection::ErrorCallback onError;
};

// One socket to the server; a client that reconnects makes a new one after a drop.
struct Link {
    UniqueFd socket;
    std::mutex writeMutex;
    std::thread reader;
    // Under the client's mutex:
    bool accepted = false;
    bool closedLocally = false;
    std::map<std::int64_t, PendingCall> pending;
};

enum class LinkState { idle, connected, interrupted, invalid };

std::optional<std::int64_t> frameId(const Json& frame) {
    auto id = frame.find("id");
    if (id == frame.end()) return std::nullopt;
    if (id->is_number_integer() && !id->is_number_unsigned()) return id->get<std::int64_t>();
    if (id->is_number_unsigned() &&
        id->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(id->get<std::uint64_t>());
    }
    return std::nullopt;
}

UniqueFd connectTo(const std::string& path) {
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return UniqueFd();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    // The server must be this user's own: anything else at the path is not the service.
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != geteuid()) {
        return UniqueFd();
    }
    return fd;
}

}  // namespace

struct ClientConnection::Impl {
    std::string path;
    ClientOptions options;
    std::mutex mutex;
    LinkState state = LinkState::idle;
    std::shared_ptr<Link> link;
    std::int64_t nextId = 1;
    std::unique_ptr<dispatch::SerialExecutor> executor =
        std::make_unique<dispatch::SerialExecutor>("app.corvane.requester.xpc-client");

    void postError(ErrorCallback onError, CorvaneError error) {
        if (!onError) return;
        executor->post([onError = std::move(onError), error = std::move(error)] { onError(error); });
    }

    void postReply(ReplyCallback onReply, Json reply) {
        if (!onReply) return;
        executor->post([onReply = std::move(onReply), reply = std::move(reply)] { onReply(reply); });
    }

    void readLoop(const std::shared_ptr<Link>& current);
    bool serveFrame(const std::shared_ptr<Link>& current, const Json& frame);
};

bool ClientConnection::Impl::serveFrame(const std::shared_ptr<Link>& current, const Json& frame) {
    std::optional<std::int64_t> id = frameId(frame);
    if (!id || frame.size() != 2) return false;
    auto reply = frame.find("reply");
    auto error = frame.find("error");
    if (reply == frame.end() && (error == frame.end() || !error->is_number_integer())) return false;
    PendingCall call;
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = current->pending.find(*id);
        // Not a call of ours (any more): nothing waits for it.
        if (found == current->pending.end()) return true;
        call = std::move(found->second);
        current->pending.erase(found);
    }
    if (reply == frame.end()) {
        postError(std::move(call.onError), xpcConnectionError(static_cast<int>(error->get<std::int64_t>())));
    } else if (!reply->is_object()) {
        postError(std::move(call.onError), xpcConnectionError(kXpcReplyInvalid));
    } else {
        postReply(std::move(call.onReply), *reply);
    }
    return true;
}

void ClientConnection::Impl::readLoop(const std::shared_ptr<Link>& current) {
    FrameReadResult first = readFrame(current->socket.get());
    bool open = first.status == FrameReadStatus::frame && first.object == Json{{"accepted", true}};
    if (open) {
        std::lock_guard<std::mutex> guard(mutex);
        current->accepted = true;
    }
    while (open) {
        FrameReadResult frame = readFrame(current->socket.get());
        open = frame.status == FrameReadStatus::frame && serveFrame(current, frame.object);
    }
    shutdown(current->socket.get(), SHUT_RDWR);

    std::map<std::int64_t, PendingCall> failed;
    int code = kXpcConnectionInvalid;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (current->accepted && !current->closedLocally) code = kXpcConnectionInterrupted;
        failed.swap(current->pending);
        if (link == current && state != LinkState::invalid) {
            state = current->accepted ? LinkState::interrupted : LinkState::invalid;
        }
    }
    for (auto& [id, call] : failed) postError(std::move(call.onError), xpcConnectionError(code));
}

ClientConnection::ClientConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ClientConnection> ClientConnection::toService(const std::string& serviceName, ClientOptions options) {
    return atPath(serviceSocketPath(serviceName), options);
}

std::unique_ptr<ClientConnection> ClientConnection::atPath(const std::string& socketPath, ClientOptions options) {
    auto impl = std::make_shared<Impl>();
    impl->path = socketPath;
    impl->options = options;
    return std::unique_ptr<ClientConnection>(new ClientConnection(std::move(impl)));
}

ClientConnection::~ClientConnection() {
    invalidate();
    std::shared_ptr<Link> last;
    {
        std::lock_guard<std::mutex> guard(impl_->mutex);
        last = std::move(impl_->link);
    }
    if (last && last->reader.joinable()) last->reader.join();
    // Runs the callbacks still queued, then ends the thread.
    impl_->executor.reset();
}

void ClientConnection::invalidate() {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->state = LinkState::invalid;
    if (impl_->link) {
        impl_->link->closedLocally = true;
        shutdown(impl_->link->socket.get(), SHUT_RDWR);
    }
}

void ClientConnection::send(const std::string& method, const std::optional<Json>& argument, ReplyCallback onReply,
                            ErrorCallback onError) {
    Impl& impl = *impl_;
    std::unique_lock<std::mutex> lock(impl.mutex);
    std::int64_t id = impl.nextId++;
    std::string frame;
    try {
        Json call{{"id", id}, {"method", method}};
        if (argument) call["argument"] = *argument;
        frame = encodeFrame(call);
    } catch (const CorvaneError& error) {
        impl.postError(std::move(onError), error);
        return;
    }
    bool reconnect = impl.state == LinkState::interrupted && impl.options.reconnectAfterInterruption;
    if (impl.state == LinkState::invalid || (impl.state == LinkState::interrupted && !reconnect)) {
        impl.postError(std::move(onError), xpcConnectionError(kXpcConnectionInvalid));
        return;
    }
    std::shared_ptr<Link> retired;
    if (impl.state != LinkState::connected) {
        retired = std::move(impl.link);
        auto fresh = std::make_shared<Link>();
        fresh->socket = connectTo(impl.path);
        if (!fresh->socket.valid()) {
            // Nothing listens, or not this user's server: never accepted.
            impl.state = LinkState::invalid;
            impl.postError(std::move(onError), xpcConnectionError(kXpcConnectionInvalid));
            lock.unlock();
            if (retired && retired->reader.joinable()) retired->reader.join();
            return;
        }
        impl.link = fresh;
        impl.state = LinkState::connected;
        fresh->reader = std::thread([&impl, fresh] { impl.readLoop(fresh); });
    }
    std::shared_ptr<Link> current = impl.link;
    current->pending[id] = PendingCall{std::move(onReply), std::move(onError)};
    lock.unlock();
    // The previous socket's reader had already ended its calls when the drop was seen.
    if (retired && retired->reader.joinable()) retired->reader.join();

    std::lock_guard<std::mutex> writeGuard(current->writeMutex);
    // A failed write ends the socket; the reader then fails every outstanding call, this one too.
    if (!writeFrame(current->socket.get(), frame)) shutdown(current->socket.get(), SHUT_RDWR);
}

WaitedReply ClientConnection::sendAndWait(const std::string& method, const std::optional<Json>& argument,
                                          const Json& prefilledRefusal, std::int64_t steadyDeadline) {
    struct Box {
        std::mutex mutex;
        std::condition_variable filled;
        bool done = false;
        Json reply;
        std::optional<CorvaneError> error;
    };
    auto box = std::make_shared<Box>();
    box->reply = prefilledRefusal;
    send(
        method, argument,
        [box](const Json& reply) {
            std::lock_guard<std::mutex> guard(box->mutex);
            box->reply = reply;
            box->done = true;
            box->filled.notify_all();
        },
        [box](const CorvaneError& error) {
            std::lock_guard<std::mutex> guard(box->mutex);
            box->error = error;
            box->done = true;
            box->filled.notify_all();
        });
    std::unique_lock<std::mutex> lock(box->mutex);
    bool answered = waitUntilDeadline(lock, box->filled, steadyDeadline, [&] { return box->done; });
    return WaitedReply{answered, box->reply, box->error};
}

}  // namespace corvane::xpc
