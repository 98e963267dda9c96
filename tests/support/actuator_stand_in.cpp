/*
 * Runs a scripted XPC service on the actuator's socket and records who connected and what they
 * called. The listener hands a new connection to the delegate, which notes the peer, numbers the
 * connection and exports handlers that lead to State::serve. There the call is recorded and its
 * answer chosen under one lock, and a reply is sent after the lock is released. The public object,
 * the delegate and the handlers share the state, so a handler still running after stop finds it
 * alive. An answer has to be scripted before its call arrives, or the call gets the default.
 */
#include "tests/support/actuator_stand_in.hpp"

#include <fstream>
#include <iterator>

#include "platform/process/process_info.hpp"
#include "platform/xpc/server_connection.hpp"
#include "platform/xpc/socket_path.hpp"

namespace corvane::testing {

namespace {

// The ping is left out because its handler takes no argument and is registered on its own. An
// answer scripted for a selector in neither place stays queued, since no handler asks for it.
const std::vector<std::string> kSelectorsWithArgument{"submitMCPIntent:withReply:", "prepare:withReply:",
                                                      "enroll:withReply:", "activate:withReply:",
                                                      "finalizeEnrollment:withReply:"};

// Splits at the NUL after each argument, so empty arguments survive: the bytes a, NUL, NUL, b, NUL
// give "a", "" and "b". A file that cannot be read gives no arguments.
std::vector<std::string> commandLine(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos) end = bytes.size();
        arguments.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

}  // namespace

Json standInStatus() {
    // A nested object and a "/" show that the reply is relayed unchanged and written sorted.
    return Json{{"authorized", true}, {"status", "ready"}, {"service", {{"z", 1}, {"path", "/v1/services"}}}};
}

struct ActuatorStandIn::State {
    mutable std::mutex mutex;
    std::map<std::string, std::deque<StandInAnswer>> script;
    std::vector<StandInCall> calls;
    std::vector<StandInPeer> peers;
    // Unanswered calls are kept, so nothing of theirs ends before the connection does.
    std::vector<xpc::ReplyHandle> silenced;
    int connections = 0;

    void serve(const std::string& selector, std::optional<Json> argument, int connection,
               const std::weak_ptr<xpc::ServerConnection>& peer, const xpc::ReplyHandle& reply) {
        StandInAnswer answer;
        {
            // Recording and dequeuing under one lock keeps the order of the calls the same as the
            // order in which scripted answers are used, even when several connections call at
            // once.
            std::lock_guard<std::mutex> guard(mutex);
            calls.push_back({selector, std::move(argument), connection});
            std::deque<StandInAnswer>& queued = script[selector];
            if (!queued.empty()) {
                answer = std::move(queued.front());
                queued.pop_front();
            } else if (selector == "pingWithReply:") {
                answer = StandInAnswer::replyWith(standInStatus());
            } else {
                answer = StandInAnswer::replyWith(Json{{"authorized", false}, {"error", "nothing scripted"}});
            }
            if (answer.kind == StandInAnswer::Kind::silence) silenced.push_back(reply);
        }
        if (answer.kind == StandInAnswer::Kind::reply) {
            reply.reply(answer.reply);
        } else if (answer.kind == StandInAnswer::Kind::dropConnection) {
            // Handlers hold the connection weakly, as a shared pointer inside its own interface
            // would keep it alive; one that is already gone needs no dropping.
            if (std::shared_ptr<xpc::ServerConnection> live = peer.lock()) live->invalidate();
        }
    }
};

namespace {

class StandInDelegate final : public xpc::ListenerDelegate {
public:
    explicit StandInDelegate(std::shared_ptr<ActuatorStandIn::State> state) : state_(std::move(state)) {}

    bool shouldAcceptNewConnection(xpc::ServerConnection& connection) override {
        StandInPeer peer{process::executablePath(connection.processIdentifier()),
                         commandLine(connection.processIdentifier())};
        int number = 0;
        {
            // The push and the count share one lock, so connection n is entry n - 1 of the peers.
            // The /proc files were read before it, so no file access happens under the lock.
            std::lock_guard<std::mutex> guard(state_->mutex);
            state_->peers.push_back(std::move(peer));
            number = ++state_->connections;
        }
        std::shared_ptr<ActuatorStandIn::State> state = state_;
        std::weak_ptr<xpc::ServerConnection> self = connection.weak_from_this();
        xpc::ExportedInterface interface;
        interface.methodWithoutArgument("pingWithReply:", [state, number, self](xpc::ReplyHandle reply) {
            state->serve("pingWithReply:", std::nullopt, number, self, reply);
        });
        for (const std::string& selector : kSelectorsWithArgument) {
            interface.method(selector, [state, number, self, selector](const Json& argument, xpc::ReplyHandle reply) {
                state->serve(selector, argument, number, self, reply);
            });
        }
        connection.setExportedInterface(std::move(interface));
        return true;
    }

private:
    std::shared_ptr<ActuatorStandIn::State> state_;
};

}  // namespace

ActuatorStandIn::ActuatorStandIn(const std::string& serviceName)
    : state_(std::make_shared<State>()),
      listener_(xpc::Listener::atPath(xpc::serviceSocketPath(serviceName), std::make_shared<StandInDelegate>(state_))) {
    listener_->resume();
}

ActuatorStandIn::~ActuatorStandIn() { stop(); }

void ActuatorStandIn::script(const std::string& selector, StandInAnswer answer) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->script[selector].push_back(std::move(answer));
}

std::vector<StandInCall> ActuatorStandIn::calls() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->calls;
}

std::vector<StandInPeer> ActuatorStandIn::peers() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->peers;
}

// Dropping the listener makes a second stop, such as the destructor's after an explicit one, do
// nothing; the records stay readable.
void ActuatorStandIn::stop() {
    if (!listener_) return;
    listener_->stop();
    listener_.reset();
}

}  // namespace corvane::testing
