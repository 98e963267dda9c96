#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/clock/clock.hpp"
#include "platform/xpc/client_connection.hpp"
#include "platform/xpc/listener.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/xpc_toy_service.hpp"

namespace corvane::xpc::testing {

inline constexpr const char* kToyServiceName = "app.corvane.requester.toy";

// A deadline that only a fault lets expire, on whatever clock is installed.
inline std::int64_t generousDeadline() { return steadyDeadlineAfterMilliseconds(10'000); }

// The toy service on a real socket in a private runtime directory.
class ToyServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = Listener::forService(kToyServiceName, std::make_shared<ToyDelegate>(state_));
        listener_->resume();
    }
    void TearDown() override {
        // Lets any handler still waiting finish, so stopping never waits for long.
        state_->release.countDown();
        state_->signal.countDown();
        listener_.reset();
        installClock(nullptr);
    }
    std::unique_ptr<ClientConnection> connect(ClientOptions options = {}) {
        return ClientConnection::toService(kToyServiceName, options);
    }

    corvane::testing::TemporaryHome home_;
    std::shared_ptr<ToyState> state_ = std::make_shared<ToyState>();
    std::unique_ptr<Listener> listener_;
};

}  // namespace corvane::xpc::testing
