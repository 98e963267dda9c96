/*
 * Plays the actuator's side of the browser protocol from queued answers. The delegate gives a
 * connection its handlers, and these pass a call to State::serve, which records it and then
 * replies, holds the handle for answerHeld or keeps it unanswered. Test threads script, read and
 * answer through the same State, so its mutex guards the queues and records, and replies are sent
 * with the mutex released. A test scripts an answer before the call that should get it, waits with
 * waitForCalls, then releases held calls with answerHeld.
 */
#include "tests/support/browser_actuator_stand_in.hpp"

#include "platform/xpc/socket_path.hpp"
#include "tests/support/eventually.hpp"

namespace corvane::testing {

namespace {

const char* const kMethods[] = {
    "browserHello:withReply:",          "upsertBrowserContext:withReply:", "clearBrowserContext:withReply:",
    "parkBrowserAction:withReply:",     "acknowledgeBrowserAction:withReply:", "observeBrowserAction:withReply:",
    "storeBrowserWriteback:withReply:", "authorizeBrowserAction:withReply:", "openPackage:withReply:",
    "protectWriteback:withReply:"};

// Gives the answer for a method whose script queue is empty. The last return serves
// authorizeBrowserAction, the one exported method with no case of its own.
BrowserActuatorStandIn::Answer defaultAnswer(const std::string& method) {
    using StandIn = BrowserActuatorStandIn;
    if (method == "parkBrowserAction:withReply:") return StandIn::hold();
    if (method == "browserHello:withReply:") return StandIn::reply({{"authorized", true}, {"type", "hello_ack"}});
    if (method == "upsertBrowserContext:withReply:" || method == "clearBrowserContext:withReply:") {
        return StandIn::reply({{"authorized", true}, {"type", "context_ack"}});
    }
    if (method == "acknowledgeBrowserAction:withReply:") return StandIn::reply({{"authorized", true}, {"type", "result_ack"}});
    if (method == "observeBrowserAction:withReply:") {
        return StandIn::reply({{"authorized", true}, {"type", "observation_ack"}});
    }
    if (method == "storeBrowserWriteback:withReply:") return StandIn::reply({{"authorized", true}, {"type", "writeback_ack"}});
    if (method == "openPackage:withReply:") {
        // The value starts with two spaces and ends with one, so a client that trims it ends up
        // with a different string. The digest is a fixed run of 64 characters, not computed from a
        // package.
        return StandIn::reply({{"authorized", true}, {"secretValue", kStandInSecretValue}, {"package_sha256", std::string(64, 'a')}});
    }
    if (method == "protectWriteback:withReply:") {
        return StandIn::reply({{"authorized", true}, {"protected_package", {{"algorithm", "stand-in"}, {"ciphertext", "sealed"}}}});
    }
    return StandIn::reply({{"authorized", true}});
}

}  // namespace

struct BrowserActuatorStandIn::State {
    std::mutex mutex;
    std::map<std::string, std::deque<Answer>> scripts;
    std::vector<Call> calls;
    std::map<std::string, std::deque<xpc::ReplyHandle>> held;
    std::vector<xpc::ReplyHandle> silenced;

    void serve(const std::string& method, const Json& argument, const xpc::ReplyHandle& handle) {
        Answer answer;
        {
            std::lock_guard<std::mutex> guard(mutex);
            calls.push_back({method, argument});
            auto& queue = scripts[method];
            if (queue.empty()) {
                answer = defaultAnswer(method);
            } else {
                answer = std::move(queue.front());
                queue.pop_front();
            }
            // Stored under the same lock as the call record, so a test that has seen the call
            // through waitForCalls finds its handle in answerHeld.
            if (answer.kind == Answer::Kind::hold) held[method].push_back(handle);
            if (answer.kind == Answer::Kind::silence) silenced.push_back(handle);
        }
        if (answer.kind == Answer::Kind::reply) handle.reply(answer.reply);
    }
};

namespace {

class BrowserStandInDelegate final : public xpc::ListenerDelegate {
public:
    BrowserStandInDelegate(std::shared_ptr<BrowserActuatorStandIn::State> state, std::set<std::string> unexported)
        : state_(std::move(state)), unexported_(std::move(unexported)) {}
    bool shouldAcceptNewConnection(xpc::ServerConnection& connection) override {
        xpc::ExportedInterface interface;
        for (const char* method : kMethods) {
            std::string name = method;
            if (unexported_.contains(name)) continue;
            interface.method(name, [state = state_, name](const Json& argument, xpc::ReplyHandle reply) {
                state->serve(name, argument, reply);
            });
        }
        connection.setExportedInterface(std::move(interface));
        return true;
    }

private:
    std::shared_ptr<BrowserActuatorStandIn::State> state_;
    std::set<std::string> unexported_;
};

}  // namespace

BrowserActuatorStandIn::BrowserActuatorStandIn(std::set<std::string> unexportedMethods)
    : state_(std::make_shared<State>()) {
    listener_ = xpc::Listener::atPath(xpc::serviceSocketPath("app.corvane.requester.actuator"),
                                      std::make_shared<BrowserStandInDelegate>(state_, std::move(unexportedMethods)));
    listener_->resume();
}

BrowserActuatorStandIn::~BrowserActuatorStandIn() { stop(); }

// The listener is kept, so an explicit stop followed by the destructor stops it twice, and
// Listener::stop has to allow that.
void BrowserActuatorStandIn::stop() {
    if (listener_) listener_->stop();
}

void BrowserActuatorStandIn::script(const std::string& method, Answer answer) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->scripts[method].push_back(std::move(answer));
}

std::vector<BrowserActuatorStandIn::Call> BrowserActuatorStandIn::calls() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->calls;
}

// Filters the copy that calls() makes. calls() takes the mutex itself, so neither this nor
// methods() may run with it already held.
std::vector<Json> BrowserActuatorStandIn::argumentsOf(const std::string& method) {
    std::vector<Json> arguments;
    for (const Call& call : calls()) {
        if (call.method == method) arguments.push_back(call.argument);
    }
    return arguments;
}

std::vector<std::string> BrowserActuatorStandIn::methods() {
    std::vector<std::string> names;
    for (const Call& call : calls()) names.push_back(call.method);
    return names;
}

bool BrowserActuatorStandIn::waitForCalls(const std::string& method, std::size_t count) {
    return eventually([&] { return argumentsOf(method).size() >= count; });
}

// The handle leaves the queue under the lock and is answered outside it, so two threads cannot
// take the same held call. Once one is found, the result is that of its reply.
bool BrowserActuatorStandIn::answerHeld(const std::string& method, const Json& reply) {
    xpc::ReplyHandle handle;
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        auto& queue = state_->held[method];
        if (queue.empty()) return false;
        handle = queue.front();
        queue.pop_front();
    }
    return handle.reply(reply);
}

std::size_t BrowserActuatorStandIn::heldCount(const std::string& method) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->held[method].size();
}

}  // namespace corvane::testing
