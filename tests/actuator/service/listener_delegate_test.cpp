#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "actuator/foundation/process_identity.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/signing_identity.hpp"
#include "actuator/runtime/peer_trust.hpp"
#include "actuator/service/listener_delegate.hpp"
#include "platform/clock/clock.hpp"
#include "platform/process/pinned_process.hpp"
#include "platform/xpc/client_connection.hpp"
#include "platform/xpc/listener.hpp"
#include "platform/xpc/xpc_error.hpp"
#include "tests/support/browser_admission_kit.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_chain.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

constexpr std::int64_t kReplyWaitMillis = 10000;

// What the checks say about the peer (the test process itself), and what the factories made.
struct Scenario {
    bool controller = false;
    bool worker = false;
    bool lifecycle = false;
    // The process the checks recognise; the test process itself unless a case starts another.
    std::atomic<pid_t> peer{getpid()};
    // Runs inside the check of that kind, before it answers.
    std::function<void()> duringController;
    std::function<void()> duringWorker;
    std::vector<std::string> calls;
    // How many times the running build was measured.
    std::atomic<int> measurements{0};
    std::vector<std::string> events;
    std::shared_ptr<const RequesterBrowserExtensionAdmissionGate> gate;
    std::mutex mutex;
    void note(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
    }
};

// A real listener on a socket of its own, with the delegate over checks and factories of the test.
class ListenerDelegateTest : public ::testing::Test {
protected:
    void start(bool withFactories = true) {
        RequesterPeerChecks checks;
        checks.measureRuntime = [s = scenario] {
            ++s->measurements;
            RequesterMeasuredRuntime measured;
            measured.runtimeDigest = std::string(64, 'a');
            return measured;
        };
        checks.controllerTrusted = [s = scenario](const std::string&, std::int32_t pid,
                                                  RequesterAdmissionMeasurement& measurement) {
            s->calls.push_back("controller");
            if (s->controller) measurement.measured();
            if (s->duringController) s->duringController();
            return pid == s->peer && s->controller;
        };
        checks.browserWorkerAdmission = [s = scenario](const std::string&, std::int32_t pid)
            -> std::optional<RequesterBrowserExtensionAdmission> {
            s->calls.push_back("worker");
            if (s->duringWorker) s->duringWorker();
            if (pid != s->peer || !s->worker) return std::nullopt;
            return testing::normalChromeAdmission();
        };
        checks.lifecycleClientTrusted = [s = scenario](const std::string&, std::int32_t pid,
                                                       RequesterAdmissionMeasurement& measurement) {
            s->calls.push_back("lifecycle");
            if (s->controller) measurement.measured();
            return pid == s->peer && s->lifecycle;
        };
        RequesterListenerFactories factories;
        if (withFactories) {
            factories.controller = [s = scenario](const std::string& configPath, const PeerIdentity& peer) {
                RequesterControllerConnectionObjects objects;
                objects.intentEndpoint = std::make_shared<int>(1);
                objects.coreAuthority = std::make_shared<int>(2);
                objects.codexBrowserActuator = std::make_shared<int>(3);
                objects.nativeActionActuator = std::make_shared<int>(4);
                objects.interface.method("submitMCPIntent:withReply:",
                                         [endpoint = objects.intentEndpoint, record = peer.toJson(), configPath](const Json&,
                                                                                               xpc::ReplyHandle reply) {
                                             reply.reply(Json{{"kind", "controller"}, {"peer", record},
                                                              {"config", configPath}});
                                         });
                return objects;
            };
            factories.browserWorker = [s = scenario](const std::string&, const PeerIdentity& peer,
                                                     const RequesterBrowserExtensionAdmission&,
                                                     std::shared_ptr<const RequesterBrowserExtensionAdmissionGate> gate) {
                s->gate = gate;
                RequesterBrowserWorkerConnectionObjects objects;
                objects.browserActuator = std::make_shared<int>(5);
                objects.interface.method("browserHello:withReply:",
                                         [actuator = objects.browserActuator, record = peer.toJson()](const Json&,
                                                                                    xpc::ReplyHandle reply) {
                                             reply.reply(Json{{"kind", "worker"}, {"peer", record}});
                                         });
                objects.shutdown = [s] { s->note("shutdown"); };
                return objects;
            };
        }
        delegate = std::make_shared<CorvaneRequesterActuatorListenerDelegate>(" " + home.path() + " ", factories, checks);
        listener = xpc::Listener::atPath(socketPath, delegate);
        listener->resume();
    }

    xpc::WaitedReply call(const std::string& method, const Json& argument = Json::object()) {
        client = xpc::ClientConnection::atPath(socketPath);
        return client->sendAndWait(method, argument, Json{{"refused", true}},
                                   steadyDeadlineAfterMilliseconds(kReplyWaitMillis));
    }

    void TearDown() override {
        client.reset();
        if (listener) listener->stop();
        // The gate a test kept runs the scenario's own checks: letting it go ends that cycle.
        scenario->gate.reset();
    }

    testing::TemporaryHome home;
    std::string socketPath = home.path() + "/run/actuator.sock";
    std::shared_ptr<Scenario> scenario = std::make_shared<Scenario>();
    std::shared_ptr<CorvaneRequesterActuatorListenerDelegate> delegate;
    std::unique_ptr<xpc::Listener> listener;
    std::unique_ptr<xpc::ClientConnection> client;
};

TEST_F(ListenerDelegateTest, APeerOfNoKindIsRefusedAndLogged) {
    start();
    testing::LogCapture capture;
    xpc::WaitedReply reply = call("enroll:withReply:");
    ASSERT_TRUE(reply.error.has_value());
    EXPECT_EQ(reply.error->code(), xpc::kXpcConnectionInvalid);
    // One line, with the reason: no check recognised it as its kind.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                   "stage=browser_not_admitted check=peer_connection_refused reason=peer_not_recognized"});
    // All three checks ran, in their order.
    EXPECT_EQ(scenario->calls, (std::vector<std::string>{"controller", "worker", "lifecycle"}));
    EXPECT_EQ(delegate->lifecycles.count() + delegate->intentEndpoints.count() + delegate->browserActuators.count(),
              0u);
}

TEST_F(ListenerDelegateTest, ALifecycleClientGetsTheLifecycleServiceOnly) {
    scenario->controller = true;
    scenario->lifecycle = true;
    start();
    xpc::WaitedReply reply = call("enroll:withReply:");
    ASSERT_TRUE(reply.answered && !reply.error) << (reply.error ? reply.error->what() : "");
    EXPECT_EQ(reply.reply, (Json{{"authorized", false},
                                 {"error", "requester setup did not complete [CorvaneRequesterLifecycle#1]"}}));
    EXPECT_EQ(delegate->lifecycles.count(), 1u);
    // The controller and lifecycle-client checks of the connection read one measurement.
    EXPECT_EQ(scenario->measurements, 1);
    EXPECT_EQ(delegate->intentEndpoints.count(), 0u);
    EXPECT_EQ(delegate->coreAuthorities.count(), 0u);
    client.reset();
    EXPECT_TRUE(testing::eventually([&] { return delegate->lifecycles.count() == 0; }));
}

TEST_F(ListenerDelegateTest, AControllerGetsItsObjectsWithThePeerRecord) {
    scenario->controller = true;
    scenario->worker = true;
    start();
    xpc::WaitedReply reply = call("submitMCPIntent:withReply:");
    ASSERT_TRUE(reply.answered && !reply.error);
    EXPECT_EQ(reply.reply["kind"], "controller");
    EXPECT_EQ(reply.reply["config"], resolvedFilePath(home.path()));
    const Json& peer = reply.reply["peer"];
    EXPECT_EQ(peer["transport"], "authenticated_xpc");
    EXPECT_EQ(peer["pid"], getpid());
    // An admission of the same peer is carried in its record.
    EXPECT_EQ(peer["browser_origin"], "chrome-extension://" + testing::normalChromeAdmission().extensionID + "/");
    EXPECT_EQ(peer["browser_admission"], testing::normalChromeAdmission().authorizationScope());
    for (const RetainedObjects* list : {&delegate->intentEndpoints, &delegate->coreAuthorities,
                                        &delegate->codexBrowserActuators, &delegate->nativeActionActuators}) {
        EXPECT_EQ(list->count(), 1u);
    }
    EXPECT_EQ(delegate->browserActuators.count(), 0u);
    EXPECT_EQ(scenario->measurements, 1);
    // The next connection measures afresh.
    ASSERT_TRUE(call("submitMCPIntent:withReply:").answered);
    EXPECT_EQ(scenario->measurements, 2);
    client.reset();
    EXPECT_TRUE(testing::eventually([&] {
        return delegate->intentEndpoints.count() + delegate->coreAuthorities.count() +
                   delegate->codexBrowserActuators.count() + delegate->nativeActionActuators.count() ==
               0;
    }));
}

TEST_F(ListenerDelegateTest, AnAdmittedWorkerGetsItsServiceShutDownWhenItGoes) {
    scenario->worker = true;
    start();
    xpc::WaitedReply reply = call("browserHello:withReply:");
    ASSERT_TRUE(reply.answered && !reply.error);
    EXPECT_EQ(reply.reply["kind"], "worker");
    EXPECT_EQ(reply.reply["peer"]["browser_admission"], testing::normalChromeAdmission().authorizationScope());
    EXPECT_EQ(delegate->browserActuators.count(), 1u);

    // The gate handed to the service runs the whole admission of this peer again at each use.
    ASSERT_TRUE(scenario->gate);
    scenario->calls.clear();
    EXPECT_TRUE(scenario->gate->authorizeProtectedUse().has_value());
    scenario->worker = false;
    EXPECT_FALSE(scenario->gate->authorizeProtectedUse().has_value());
    EXPECT_EQ(scenario->calls, (std::vector<std::string>{"worker", "worker"}));
    client.reset();
    EXPECT_TRUE(testing::eventually([&] { return delegate->browserActuators.count() == 0; }));
    std::lock_guard<std::mutex> guard(scenario->mutex);
    EXPECT_EQ(scenario->events, std::vector<std::string>{"shutdown"});
}

TEST_F(ListenerDelegateTest, AKindWithoutItsFactoryIsRefused) {
    scenario->controller = true;
    scenario->worker = true;
    start(false);
    testing::LogCapture capture;
    xpc::WaitedReply reply = call("submitMCPIntent:withReply:");
    ASSERT_TRUE(reply.error.has_value());
    EXPECT_EQ(reply.error->code(), xpc::kXpcConnectionInvalid);
    EXPECT_TRUE(capture.contains("stage=browser_not_admitted check=peer_connection_refused reason=peer_kind_not_served"));
}

// A child of the test that, when told, connects to the socket and stays connected; let go, it execs
// cat (its socket inherited): the same pid and start time, another program.
class ConnectThenExec {
public:
    explicit ConnectThenExec(const std::string& socketPath) {
        int go[2];
        int input[2];
        if (pipe2(go, O_CLOEXEC) != 0 || pipe2(input, O_CLOEXEC) != 0) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        pid_ = fork();
        if (pid_ == 0) {
            char byte = 0;
            if (read(go[0], &byte, 1) != 1) _exit(0);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(3);
            [[maybe_unused]] ssize_t ignored = read(go[0], &byte, 1);
            dup2(input[0], 0);
            execl("/bin/cat", "cat", static_cast<char*>(nullptr));
            _exit(4);
        }
        close(go[0]);
        close(input[0]);
        go_ = go[1];
        input_ = input[1];
    }
    ~ConnectThenExec() {
        // Let go without exec'ing first, cat still starts, reads the end of its input and ends.
        close(go_);
        close(input_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    ConnectThenExec(const ConnectThenExec&) = delete;
    ConnectThenExec& operator=(const ConnectThenExec&) = delete;

    pid_t pid() const { return pid_; }
    void connect() const { [[maybe_unused]] ssize_t ignored = write(go_, "c", 1); }
    // Lets the child exec and returns once it runs cat.
    bool exec() const {
        std::optional<process::FileIdentity> before = process::executableIdentity(pid_);
        if (!before || write(go_, "x", 1) != 1) return false;
        return testing::eventually([&] {
            std::optional<process::FileIdentity> now = process::executableIdentity(pid_);
            return now && *now != *before;
        });
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    int input_ = -1;
};

TEST_F(ListenerDelegateTest, APeerThatExecsWhileItIsCheckedIsRefused) {
    // The controller check holds for the pid, but while it ran the process became another program:
    // what was read no longer describes the peer, and nothing is exported to it.
    scenario->controller = true;
    scenario->worker = true;
    ConnectThenExec peer(socketPath);
    scenario->peer = peer.pid();
    scenario->duringController = [&peer] { ASSERT_TRUE(peer.exec()); };
    start();
    testing::LogCapture capture;
    peer.connect();
    const std::string refused = "stage=browser_not_admitted check=peer_connection_refused reason=peer_process_replaced";
    ASSERT_TRUE(testing::eventually([&] { return capture.contains(refused) || delegate->intentEndpoints.count() > 0; }));
    EXPECT_TRUE(capture.contains(refused));
    EXPECT_EQ(delegate->intentEndpoints.count() + delegate->browserActuators.count(), 0u);
    // The worker admission was not even run for a process that is no longer the peer.
    EXPECT_EQ(scenario->calls, (std::vector<std::string>{"controller", "lifecycle"}));
}

TEST_F(ListenerDelegateTest, TheWorkerGateAdmitsOnlyWhileThePeerIsTheSameProcess) {
    scenario->worker = true;
    start();
    ConnectThenExec peer(socketPath);
    scenario->peer = peer.pid();
    peer.connect();
    ASSERT_TRUE(testing::eventually([&] { return delegate->browserActuators.count() == 1; }));
    ASSERT_TRUE(scenario->gate);
    EXPECT_TRUE(scenario->gate->authorizeProtectedUse().has_value());

    // The peer execs while the admission runs: the admission read may describe the new program.
    std::atomic<bool> exec{true};
    scenario->duringWorker = [&exec, &peer] {
        if (exec.exchange(false)) {
            ASSERT_TRUE(peer.exec());
        }
    };
    testing::LogCapture capture;
    scenario->calls.clear();
    EXPECT_FALSE(scenario->gate->authorizeProtectedUse().has_value());
    EXPECT_TRUE(capture.contains("stage=browser_not_admitted check=peer_process_replaced"));
    // Once it is another program, the admission does not run for it at all.
    EXPECT_FALSE(scenario->gate->authorizeProtectedUse().has_value());
    EXPECT_EQ(scenario->calls, std::vector<std::string>{"worker"});
    scenario->gate.reset();
    scenario->duringWorker = nullptr;
}

// The controller and lifecycle-client checks over real processes: a copy of the chain-link program
// signed as the controller, started with the argument vectors of each case.
TEST(LifecycleClientCheck, OnlyTheExactArgumentsOfAControllerOfTheRunningBuild) {
    testing::CallerChainCast cast;
    const std::string controller = cast.controller();
    RequesterMeasuredRuntime measured;
    measured.controllerPath = controller;
    measured.controllerIdentifier = testing::CallerChainCast::kControllerIdentifier;
    measured.controllerCdhash = signingIdentity(controller).value()["cdhash"].get<std::string>();
    measured.runtimeDigest = std::string(64, 'a');
    auto measure = [&] { return measured; };
    const struct {
        const char* name;
        std::string executable;
        std::vector<std::string> argv;
        bool controllerTrusted;
        bool lifecycleClient;
    } cases[] = {
        {"lifecycle client", controller, {controller, "--requester-lifecycle-client", "--request-fd", "3"}, true, true},
        {"descriptor 2", controller, {controller, "--requester-lifecycle-client", "--request-fd", "2"}, true, false},
        {"fifth argument", controller, {controller, "--requester-lifecycle-client", "--request-fd", "3", "x"}, true, false},
        {"descriptor not decimal", controller, {controller, "--requester-lifecycle-client", "--request-fd", "0x3"}, true,
         false},
        {"descriptor out of range", controller,
         {controller, "--requester-lifecycle-client", "--request-fd", "2147483648"}, true, false},
        {"bare program name", controller,
         {"corvane-requester-controller", "--requester-lifecycle-client", "--request-fd", "3"}, true, false},
        {"agent bridge mode", controller, {controller}, true, false},
        {"unsigned look-alike", cast.untrustedController(),
         {cast.untrustedController(), "--requester-lifecycle-client", "--request-fd", "3"}, false, false},
    };
    for (const auto& c : cases) {
        testing::ProcessChain chain({testing::ChainLink{c.executable, c.argv}});
        std::string path = processPath(chain.peer());
        EXPECT_EQ(requesterControllerPeerIsTrusted(path, chain.peer(), measure), c.controllerTrusted) << c.name;
        EXPECT_EQ(requesterLifecycleClientPeerIsTrusted(path, chain.peer(), measure), c.lifecycleClient) << c.name;
    }

    // Both checks of one admission read one measurement, the record or its failure.
    testing::ProcessChain chain({testing::ChainLink{controller, cases[0].argv}});
    int taken = 0;
    RequesterAdmissionMeasurement once([&] {
        ++taken;
        return measured;
    });
    EXPECT_TRUE(requesterControllerPeerIsTrusted(processPath(chain.peer()), chain.peer(), once));
    EXPECT_TRUE(requesterLifecycleClientPeerIsTrusted(processPath(chain.peer()), chain.peer(), once));
    EXPECT_EQ(taken, 1);
    RequesterAdmissionMeasurement failed([&]() -> RequesterMeasuredRuntime {
        ++taken;
        throw std::runtime_error("runtime not measurable");
    });
    EXPECT_FALSE(requesterControllerPeerIsTrusted(processPath(chain.peer()), chain.peer(), failed));
    EXPECT_FALSE(requesterLifecycleClientPeerIsTrusted(processPath(chain.peer()), chain.peer(), failed));
    EXPECT_EQ(taken, 2);

    // A build whose runtime digest is empty trusts no controller, and so no lifecycle client.
    measured.runtimeDigest = "";
    EXPECT_FALSE(requesterControllerPeerIsTrusted(processPath(chain.peer()), chain.peer(), measure));
    EXPECT_FALSE(requesterLifecycleClientPeerIsTrusted(processPath(chain.peer()), chain.peer(), measure));
    measured.runtimeDigest = std::string(64, 'a');
    measured.controllerPath = cast.bridge();
    EXPECT_FALSE(requesterControllerPeerIsTrusted(processPath(chain.peer()), chain.peer(), measure));
}

}  // namespace
}  // namespace corvane
