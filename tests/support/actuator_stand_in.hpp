#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/xpc/listener.hpp"
#include "platform/xpc/reply_handle.hpp"

namespace corvane::testing {

// How the stand-in answers one call.
struct StandInAnswer {
    enum class Kind {
        reply,          // answers with `reply`
        silence,        // keeps the call and never answers it
        dropConnection, // ends the caller's connection without answering
    };
    Kind kind = Kind::reply;
    Json reply;

    static StandInAnswer replyWith(Json reply) { return {Kind::reply, std::move(reply)}; }
    static StandInAnswer silence() { return {Kind::silence, {}}; }
    static StandInAnswer dropConnection() { return {Kind::dropConnection, {}}; }
};

// One call the stand-in received: the selector, the argument as it arrived (none for a ping) and
// the number of the connection it came on (1 for the first accepted).
struct StandInCall {
    std::string selector;
    std::optional<Json> argument;
    int connection = 0;
};

// What the stand-in saw of a connecting process, read while accepting it.
struct StandInPeer {
    std::string executablePath;        // empty when /proc/<pid>/exe could not be read
    std::vector<std::string> arguments; // /proc/<pid>/cmdline, program path included
};

// A stand-in for the actuator's service on the real transport, for running the controller program
// against: it accepts every peer of this user, serves the controller methods (pingWithReply:,
// submitMCPIntent:withReply:) and the four lifecycle methods (prepare:withReply:,
// enroll:withReply:, activate:withReply:, finalizeEnrollment:withReply:), answers each call with
// the next answer scripted for its selector, and records every call. A selector with nothing
// scripted answers a ping with kStandInStatus and every other call with a refusal.
//
// Thread contract: any thread may script and read; the connections' executors record and answer.
// One lock guards the script and the records; nothing waits under it.
class ActuatorStandIn {
public:
    // Listens on the service's socket (serviceSocketPath of the name) at once.
    explicit ActuatorStandIn(const std::string& serviceName = "app.corvane.requester.actuator");
    ~ActuatorStandIn();
    ActuatorStandIn(const ActuatorStandIn&) = delete;
    ActuatorStandIn& operator=(const ActuatorStandIn&) = delete;

    void script(const std::string& selector, StandInAnswer answer);
    std::vector<StandInCall> calls() const;
    std::vector<StandInPeer> peers() const;

    // Stops listening and ends every connection: afterwards nothing answers on the socket.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<xpc::Listener> listener_;
};

// The stand-in's answer to a ping with nothing scripted.
Json standInStatus();

}  // namespace corvane::testing
