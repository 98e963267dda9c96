#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

namespace corvane::xpc {

class ServerConnection;

// What a listener shares with its connections' threads, which may outlive any one call into it.
struct ListenerState {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    // Connections not yet finished (their invalidation handler has not returned).
    std::set<std::shared_ptr<ServerConnection>> connections;
    // Connection reader threads still running.
    int readers = 0;
};

}  // namespace corvane::xpc
