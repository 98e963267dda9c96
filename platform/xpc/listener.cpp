#include "platform/xpc/listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/eventfd.h>
#include <systemd/sd-daemon.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/corvane_error.hpp"
#include "platform/xpc/listener_state.hpp"
#include "platform/xpc/socket_path.hpp"
#include "platform/xpc/xpc_error.hpp"

namespace corvane::xpc {

namespace {

// How long the accept loop pauses after a failure that would repeat at once (out of descriptors
// or memory), instead of spinning on it.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        throw CorvaneError(kXpcErrorDomain, kXpcSocketPathTooLong, "socket path too long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

std::string parentDirectory(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// A socket file left by an earlier run is replaced; one that still answers belongs to a running
// server and is kept.
void clearStaleSocket(const std::string& path, const sockaddr_un& address) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return;
    if (!S_ISSOCK(status.st_mode)) {
        throw CorvaneError(kXpcErrorDomain, kXpcListenFailed, "service path is not a socket");
    }
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.valid() && connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        throw CorvaneError(kXpcErrorDomain, kXpcServiceAlreadyServed, "another server answers on the service path");
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw CorvaneError(kXpcErrorDomain, kXpcListenFailed, "stale socket cannot be removed");
    }
}

}  // namespace

struct Listener::Impl {
    UniqueFd socket;
    // Signalled by stop(): the accept loop waits on both, so stopping never has to shut down a
    // listening socket that systemd may still hold.
    UniqueFd wake{eventfd(0, EFD_CLOEXEC)};
    std::string ownSocketPath;
    dev_t ownSocketDevice = 0;
    ino_t ownSocketInode = 0;
    std::shared_ptr<ListenerDelegate> delegate;
    std::shared_ptr<ListenerState> state = std::make_shared<ListenerState>();
    std::mutex controlMutex;
    std::thread acceptThread;
    bool resumed = false;
    bool stopped = false;

    void acceptLoop();
    void startConnection(UniqueFd connectionSocket);
};

void Listener::Impl::acceptLoop() {
    // Non-blocking, so a connection that goes away between the poll and the accept cannot block
    // the loop.
    fcntl(socket.get(), F_SETFL, fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
    for (;;) {
        struct pollfd entries[2] = {{socket.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        int ready = poll(entries, 2, -1);
        if (ready > 0 && entries[1].revents != 0) return;
        int fd = ready > 0 ? accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (fd < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO) {
                continue;
            }
            // Out of descriptors or memory, or a broken socket: pause instead of spinning.
            std::this_thread::sleep_for(kAcceptBackoff);
            continue;
        }
        startConnection(UniqueFd(fd));
    }
}

void Listener::Impl::startConnection(UniqueFd connectionSocket) {
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        if (state->stopping) return;
    }
    std::optional<PeerProcess> peer = PeerProcess::ofSocket(connectionSocket.get());
    // Another user's process (root included) is refused here, before the delegate sees it.
    if (!peer || peer->uid() != geteuid()) return;
    // Only this loop adds connections, so the count can only fall before the insert below.
    std::size_t held = 0;
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        held = static_cast<std::size_t>(std::count_if(state->connections.begin(), state->connections.end(),
                                                      [&](const auto& other) { return other->peer().uid() == peer->uid(); }));
    }
    if (held >= kMaximumConnectionsPerPeerUser) {
        connectionSocket.reset();
        delegate->connectionRefusedOverLimit(*peer);
        return;
    }
    auto connection = std::make_shared<ServerConnection>(std::move(connectionSocket), std::move(*peer), state);
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        if (state->stopping) return;
        state->connections.insert(connection);
        ++state->readers;
    }
    std::thread([state = state, connection, delegate = delegate]() mutable {
        connection->run([&](ServerConnection& accepted) { return delegate->shouldAcceptNewConnection(accepted); });
        connection.reset();
        delegate.reset();
        std::lock_guard<std::mutex> guard(state->mutex);
        --state->readers;
        state->changed.notify_all();
    }).detach();
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Listener> Listener::forService(const std::string& serviceName, std::shared_ptr<ListenerDelegate> delegate) {
    // Socket activation stands in for the per-user service registration: the socket unit owns the
    // path and hands the listening socket to the service it starts.
    int passed = sd_listen_fds(1);
    if (passed >= 1 && sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) > 0) {
        for (int extra = 1; extra < passed; ++extra) close(SD_LISTEN_FDS_START + extra);
        fcntl(SD_LISTEN_FDS_START, F_SETFD, FD_CLOEXEC);
        auto impl = std::make_unique<Impl>();
        impl->socket = UniqueFd(SD_LISTEN_FDS_START);
        impl->delegate = std::move(delegate);
        return std::unique_ptr<Listener>(new Listener(std::move(impl)));
    }
    return atPath(serviceSocketPath(serviceName), std::move(delegate));
}

std::unique_ptr<Listener> Listener::atPath(const std::string& socketPath, std::shared_ptr<ListenerDelegate> delegate) {
    sockaddr_un address = socketAddress(socketPath);
    prepareServiceSocketDirectory(parentDirectory(socketPath));
    clearStaleSocket(socketPath, address);
    auto impl = std::make_unique<Impl>();
    impl->socket = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!impl->socket.valid() ||
        bind(impl->socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw CorvaneError(kXpcErrorDomain, kXpcListenFailed, std::string("bind: ") + std::strerror(errno));
    }
    impl->ownSocketPath = socketPath;
    struct stat status {};
    // Not yet listening, so nobody can connect before the mode is set; the directory is 0700 too.
    if (chmod(socketPath.c_str(), 0600) != 0 || lstat(socketPath.c_str(), &status) != 0 ||
        listen(impl->socket.get(), SOMAXCONN) != 0) {
        int error = errno;
        unlink(socketPath.c_str());
        throw CorvaneError(kXpcErrorDomain, kXpcListenFailed, std::string("listen: ") + std::strerror(error));
    }
    impl->ownSocketDevice = status.st_dev;
    impl->ownSocketInode = status.st_ino;
    impl->delegate = std::move(delegate);
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::~Listener() {
    stop();
    if (!impl_->ownSocketPath.empty()) {
        // Only our own socket: a later server may already have replaced the file.
        struct stat status {};
        if (lstat(impl_->ownSocketPath.c_str(), &status) == 0 && status.st_dev == impl_->ownSocketDevice &&
            status.st_ino == impl_->ownSocketInode) {
            unlink(impl_->ownSocketPath.c_str());
        }
    }
}

void Listener::resume() {
    std::lock_guard<std::mutex> guard(impl_->controlMutex);
    if (impl_->resumed || impl_->stopped) return;
    impl_->resumed = true;
    impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

void Listener::stop() {
    std::lock_guard<std::mutex> guard(impl_->controlMutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    {
        std::lock_guard<std::mutex> stateGuard(impl_->state->mutex);
        impl_->state->stopping = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(impl_->wake.get(), &one, sizeof one);
    if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
    impl_->socket.reset();

    std::unique_lock<std::mutex> lock(impl_->state->mutex);
    for (const std::shared_ptr<ServerConnection>& connection : impl_->state->connections) connection->invalidate();
    impl_->state->changed.wait(lock, [&] { return impl_->state->connections.empty() && impl_->state->readers == 0; });
}

std::size_t Listener::connectionCount() const {
    std::lock_guard<std::mutex> guard(impl_->state->mutex);
    return impl_->state->connections.size();
}

}  // namespace corvane::xpc
