#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/json/json.hpp"
#include "platform/xpc/client_connection.hpp"

namespace corvane::controller {

// The stdio bridge's client of the actuator's controller interface.
//
// Thread contract: send() is called from one thread at a time (the bridge's main thread) and
// blocks it until the reply or the wait limit. The connection's callbacks run on its own executor
// and only fill that call's reply box, which they share with send(); after a time-out the box is
// abandoned, so a late reply changes nothing already returned. The object holds no lock of its own.
class ActuatorConnection {
public:
    // To the actuator's service. After the actuator drops an accepted connection, the next call
    // connects anew (the actuator then serves it as a new controller connection).
    ActuatorConnection();
    // Over a given client connection (tests point it at a socket of their own).
    explicit ActuatorConnection(std::unique_ptr<xpc::ClientConnection> connection);

    // Checks one request object of the agent, relays it and gives the actuator's reply object
    // unchanged, or a controller error object. Never throws and never waits past its limit.
    Json send(const Json& request);

private:
    std::unique_ptr<xpc::ClientConnection> connection_;
};

// The `path` of the request's `request` object, trimmed of Unicode whitespace and newlines; empty
// when either is missing or of another type.
std::string trimmedRequestPath(const Json& request);

// How long send() waits for the actuator's reply to this request: the ping's own wait, the long wait
// for the two browser secret-action paths, the ordinary one for every other intent.
std::int64_t replyWaitMilliseconds(const Json& request);

}  // namespace corvane::controller
