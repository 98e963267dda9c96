#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace corvane::testing {

// Serves one HTML page on 127.0.0.1 at an ephemeral port, for a browser a test starts: every GET,
// whatever its path, gets the page; the connection closes after each answer.
//
// Thread contract: made, queried and destroyed on one thread; its own thread accepts and answers,
// sharing only the stop flag and the listening socket, which the destructor closes after that
// thread has ended.
class LoopbackPageServer {
public:
    explicit LoopbackPageServer(std::string html);
    ~LoopbackPageServer();
    LoopbackPageServer(const LoopbackPageServer&) = delete;
    LoopbackPageServer& operator=(const LoopbackPageServer&) = delete;

    int port() const { return port_; }
    // The page's address at `path` (which starts with "/").
    std::string url(const std::string& path) const;
    // How many requests were answered so far.
    int requests() const { return requests_.load(); }

private:
    void serve();
    void answer(int connection);

    const std::string html_;
    int listening_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace corvane::testing
