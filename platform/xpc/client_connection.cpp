#include "platform/xpc/client_connection.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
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

// A connect refused while the server's backlog is full is tried again this often until the caller's
// deadline; the server drains its backlog as fast as it accepts, so a short pause is enough.
constexpr auto kConnectRetryPause = std::chrono::milliseconds(20);

enum class ConnectOutcome { connected, nothingListens, notOurs, timedOut };

struct Connected {
    ConnectOutcome outcome;
    UniqueFd socket;
};

// Connects without ever blocking past `steadyDeadline`: a local socket's connect only waits when
// the server's backlog is full, so that case is retried in short pauses instead.
Connected connectTo(const std::string& path, std::int64_t steadyDeadline) {
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return {ConnectOutcome::nothingListens, UniqueFd()};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return {ConnectOutcome::nothingListens, UniqueFd()};
    for (;;) {
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return {ConnectOutcome::nothingListens, UniqueFd()};
        if (steadyDeadline != kNoDeadline && currentClock().steadyNanoseconds() >= steadyDeadline) {
            return {ConnectOutcome::timedOut, UniqueFd()};
        }
        std::this_thread::sleep_for(kConnectRetryPause);
    }
    // The reader blocks on the socket; writes never do (writeFrame sends with MSG_DONTWAIT).
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // The server must be this user's own: anything else at the path is not the service.
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != geteuid()) {
        return {ConnectOutcome::notOurs, UniqueFd()};
    }
    return {ConnectOutcome::connected, std::move(fd)};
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

    // Sends one call, its connect and its write bounded by `steadyDeadline`. False when the
    // deadline passed first: the call was then forgotten and none of its callbacks will run.
    bool start(const std::string& method, const std::optional<Json>& argument, ReplyCallback onReply,
               ErrorCallback onError, std::int64_t steadyDeadline);
    // What finding a link for a call came to: refused means the client cannot reach the service
    // (for now or for good).
    enum class LinkFound { connected, refused, timedOut };
    // The connected link in `current`, connecting (again) when the client may. `lock` holds `mutex`
    // on entry and on return; a link the new one replaced is handed back in `retired`, for its
    // reader to be joined outside the lock.
    LinkFound connectedLink(std::unique_lock<std::mutex>& lock, std::int64_t steadyDeadline,
                            std::shared_ptr<Link>& current, std::shared_ptr<Link>& retired);
    // Writes the call's frame; false when its deadline passed first and the call was forgotten.
    bool writeCall(const std::shared_ptr<Link>& current, std::int64_t id, const std::string& frame,
                   std::int64_t steadyDeadline);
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
        // Ended before acceptance too: a refusal and a server that went away while it admitted
        // this client look the same on the socket, and only the second is worth a new attempt.
        if (link == current && state != LinkState::invalid) state = LinkState::interrupted;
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
    impl_->start(method, argument, std::move(onReply), std::move(onError), kNoDeadline);
}

bool ClientConnection::Impl::start(const std::string& method, const std::optional<Json>& argument,
                                   ReplyCallback onReply, ErrorCallback onError, std::int64_t steadyDeadline) {
    std::unique_lock<std::mutex> lock(mutex);
    std::int64_t id = nextId++;
    std::string frame;
    try {
        Json call{{"id", id}, {"method", method}};
        if (argument) call["argument"] = *argument;
        frame = encodeFrame(call);
    } catch (const CorvaneError& error) {
        postError(std::move(onError), error);
        return true;
    }
    std::shared_ptr<Link> current;
    std::shared_ptr<Link> retired;
    const LinkFound found = connectedLink(lock, steadyDeadline, current, retired);
    if (found == LinkFound::timedOut) return false;
    if (found == LinkFound::refused) {
        postError(std::move(onError), xpcConnectionError(kXpcConnectionInvalid));
        return true;
    }
    current->pending[id] = PendingCall{std::move(onReply), std::move(onError)};
    lock.unlock();
    // The previous socket's reader had already ended its calls when the drop was seen.
    if (retired && retired->reader.joinable()) retired->reader.join();
    return writeCall(current, id, frame, steadyDeadline);
}

ClientConnection::Impl::LinkFound ClientConnection::Impl::connectedLink(std::unique_lock<std::mutex>& lock,
                                                                        std::int64_t steadyDeadline,
                                                                        std::shared_ptr<Link>& current,
                                                                        std::shared_ptr<Link>& retired) {
    for (;;) {
        bool reconnect = state == LinkState::interrupted && options.reconnectAfterInterruption;
        if (state == LinkState::invalid || (state == LinkState::interrupted && !reconnect)) return LinkFound::refused;
        if (state == LinkState::connected) {
            current = link;
            return LinkFound::connected;
        }
        // Connected without the lock, which the reader of a link and every other caller need.
        lock.unlock();
        Connected made = connectTo(path, steadyDeadline);
        lock.lock();
        // Another call connected meanwhile, or the client was invalidated: judged again above.
        if (state == LinkState::connected || state == LinkState::invalid) continue;
        if (made.outcome == ConnectOutcome::timedOut) return LinkFound::timedOut;
        if (made.outcome != ConnectOutcome::connected) {
            // Nothing listens: a reconnecting client tries again on its next call, as after a
            // drop. Not this user's server: never the service.
            state = made.outcome == ConnectOutcome::nothingListens ? LinkState::interrupted : LinkState::invalid;
            return LinkFound::refused;
        }
        retired = std::move(link);
        auto fresh = std::make_shared<Link>();
        fresh->socket = std::move(made.socket);
        link = fresh;
        state = LinkState::connected;
        fresh->reader = std::thread([this, fresh] { readLoop(fresh); });
        current = fresh;
        return LinkFound::connected;
    }
}

bool ClientConnection::Impl::writeCall(const std::shared_ptr<Link>& current, std::int64_t id, const std::string& frame,
                                       std::int64_t steadyDeadline) {
    std::lock_guard<std::mutex> writeGuard(current->writeMutex);
    if (writeFrame(current->socket.get(), frame, steadyDeadline)) return true;
    // The frame is cut short, so the socket is of no further use: ending it lets the reader fail
    // every outstanding call. A call whose deadline passed is taken out first, as its caller
    // already counts it timed out; one whose write failed is failed by the reader.
    bool timedOut = steadyDeadline != kNoDeadline && currentClock().steadyNanoseconds() >= steadyDeadline;
    if (timedOut) {
        std::lock_guard<std::mutex> guard(mutex);
        timedOut = current->pending.erase(id) == 1;
    }
    shutdown(current->socket.get(), SHUT_RDWR);
    return !timedOut;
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
    bool started = impl_->start(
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
        },
        steadyDeadline);
    if (!started) return WaitedReply{false, prefilledRefusal, std::nullopt, false};
    std::unique_lock<std::mutex> lock(box->mutex);
    bool answered = waitUntilDeadline(lock, box->filled, steadyDeadline, [&] { return box->done; });
    return WaitedReply{answered, box->reply, box->error, true};
}

}  // namespace corvane::xpc
