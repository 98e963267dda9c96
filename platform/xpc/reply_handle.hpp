#pragma once

#include <cstdint>
#include <memory>

#include "platform/json/json.hpp"

namespace corvane::xpc {

class ServerConnection;

// The reply of one call. Copies share one state: it answers at most once in all, from any thread,
// at any later time (a parked call may wait for minutes). An answer after the connection ended,
// and every answer after the first, does nothing. A default-made handle answers nothing.
class ReplyHandle {
public:
    ReplyHandle() = default;
    ReplyHandle(std::weak_ptr<ServerConnection> connection, std::int64_t callId);

    // Sends `reply` (a dictionary) as the call's answer. True when this call was the first and
    // the reply went out; false when the handle had answered before, the connection is gone, or
    // the reply could not be sent. A reply that cannot be encoded (or is above the frame cap) is
    // answered with the reply-invalid error instead, so the caller is not left waiting; that is
    // still false, as the reply given did not go out.
    bool reply(const Json& reply) const;

    bool isAnswered() const;
    // Whether the call's connection has ended (or the handle has none), so that no answer can
    // reach its caller any more.
    bool connectionEnded() const;
    // Marks the handle answered without sending (a call dropped with its connection).
    void abandon() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvane::xpc
