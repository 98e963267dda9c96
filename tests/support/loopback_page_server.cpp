/*
 * Answers browser requests with one fixed page from a background thread. The constructor has the
 * socket listening before it starts that thread, so the port is known and connections can queue as
 * soon as it returns. The thread takes one connection at a time: it waits for the request head,
 * writes one response and closes. The destructor raises the stop flag, joins the thread and only
 * then closes the listening socket.
 */
#include "tests/support/loopback_page_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "common/output_writes.hpp"

namespace corvane::testing {
namespace {

// How often the accepting thread looks at the stop flag while no browser connects.
constexpr int kStopCheckMilliseconds = 50;
// A browser's request head is a few hundred bytes; more than this is not one we answer.
constexpr std::size_t kRequestHeadMaximumBytes = 65536;
// How long one connection may take to send its request head before it is dropped.
constexpr std::chrono::milliseconds kRequestHeadLimit{5'000};

}  // namespace

LoopbackPageServer::LoopbackPageServer(std::string html) : html_(std::move(html)) {
    listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening_ < 0) throw std::runtime_error("page server: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one back into
    // `address`, in network byte order.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening_, SOMAXCONN) != 0 ||
        ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listening_);
        throw std::runtime_error("page server: cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackPageServer::~LoopbackPageServer() {
    stopping_ = true;
    // The thread sees the flag only between connections, so the join takes up to about 50 ms when
    // idle and longer while a browser is still sending its head.
    thread_.join();
    ::close(listening_);
}

std::string LoopbackPageServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackPageServer::serve() {
    while (!stopping_) {
        pollfd waiting{listening_, POLLIN, 0};
        if (::poll(&waiting, 1, kStopCheckMilliseconds) <= 0) continue;
        int connection = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        answer(connection);
        ::close(connection);
    }
}

void LoopbackPageServer::answer(int connection) {
    std::string head;
    // One deadline covers the whole head, so a client that sends a byte at a time cannot extend
    // it.
    const auto until = std::chrono::steady_clock::now() + kRequestHeadLimit;
    // The search runs over all bytes gathered so far, which also finds a blank line split across
    // two reads.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kRequestHeadMaximumBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd readable{connection, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return;
        char buffer[4096];
        ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) return;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    const bool get = head.starts_with("GET ");
    const std::string body = get ? html_ : std::string("only GET is served\n");
    const std::string response = std::string(get ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 405 Method Not Allowed\r\n") +
                                 "Content-Type: " + (get ? "text/html; charset=utf-8" : "text/plain") + "\r\n" +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                                 "Cache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    writeFully(connection, response);
    // A 405 answer counts too; a connection dropped by an early return above does not.
    ++requests_;
}

}  // namespace corvane::testing
