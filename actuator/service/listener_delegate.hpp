#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/xpc/listener.hpp"

namespace corvane {

// Objects kept alive for as long as their connection lives, one list per kind.
class RetainedObjects {
public:
    void retain(std::shared_ptr<void> object);
    void release(const std::shared_ptr<void>& object);
    std::size_t count() const;

private:
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<void>> objects_;
};

// The listener's delegate for the whole life of the service. Peers are told apart before any call
// is read; a peer that is none of the system's own callers is refused.
class CorvaneRequesterActuatorListenerDelegate final : public xpc::ListenerDelegate {
public:
    explicit CorvaneRequesterActuatorListenerDelegate(const std::string& configPath);

    bool shouldAcceptNewConnection(xpc::ServerConnection& connection) override;

    const std::string& configPath() const { return configPath_; }

    RetainedObjects intentEndpoints;
    RetainedObjects coreAuthorities;
    RetainedObjects codexBrowserActuators;
    RetainedObjects nativeActionActuators;
    RetainedObjects browserActuators;
    RetainedObjects lifecycles;

private:
    const std::string configPath_;
};

}  // namespace corvane
