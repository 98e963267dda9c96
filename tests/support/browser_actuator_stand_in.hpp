#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/xpc/listener.hpp"
#include "platform/xpc/reply_handle.hpp"

namespace corvane::testing {

// A stand-in for the actuator's browser actuator service: it serves the actuator's service name
// (under the current XDG_RUNTIME_DIR, so inside a TemporaryHome) to every peer of this user, answers
// the ten methods as the test scripts them, and records every call it got, in order.
//
// Unscripted answers: parks are held for the test to answer; the hello answers "hello_ack", the
// context methods "context_ack", the acknowledgement "result_ack", the observation
// "observation_ack", the store "writeback_ack"; authorize answers {"authorized": true}, open
// answers kStandInSecretValue, protect answers a protected package.
class BrowserActuatorStandIn {
public:
    struct Answer {
        enum class Kind { reply, silence, hold };
        Kind kind = Kind::reply;
        Json reply;
    };
    static Answer reply(Json reply) { return {Answer::Kind::reply, std::move(reply)}; }
    // The call is never answered (its caller's wait runs out).
    static Answer silence() { return {Answer::Kind::silence, nullptr}; }
    // Kept for answerHeld, as a parked call is.
    static Answer hold() { return {Answer::Kind::hold, nullptr}; }

    struct Call {
        std::string method;
        Json argument;
    };

    // `unexportedMethods` are left out of the interface, so their calls meet an unknown method.
    explicit BrowserActuatorStandIn(std::set<std::string> unexportedMethods = {});
    ~BrowserActuatorStandIn();
    BrowserActuatorStandIn(const BrowserActuatorStandIn&) = delete;
    BrowserActuatorStandIn& operator=(const BrowserActuatorStandIn&) = delete;

    // The next call of `method` gets `answer`; further scripts queue behind it.
    void script(const std::string& method, Answer answer);

    std::vector<Call> calls();
    std::vector<Json> argumentsOf(const std::string& method);
    // The methods called, in order.
    std::vector<std::string> methods();
    // Waits (real time, kEventuallyLimit) until `method` was called `count` times in all.
    bool waitForCalls(const std::string& method, std::size_t count);

    // Answers the oldest held call of `method`; false when none is held.
    bool answerHeld(const std::string& method, const Json& reply);
    std::size_t heldCount(const std::string& method);

    // Ends every connection, as an actuator that went away.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<xpc::Listener> listener_;
};

inline constexpr const char* kStandInSecretValue = "  correct horse battery staple ";

}  // namespace corvane::testing
