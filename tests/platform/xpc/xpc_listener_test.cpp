#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/clock/manual_clock.hpp"
#include "platform/process/process_info.hpp"
#include "platform/unique_fd.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/socket_path.hpp"
#include "platform/xpc/xpc_error.hpp"
#include "tests/platform/xpc/xpc_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "platform/paths/paths.hpp"

namespace corvane::xpc::testing {
namespace {

using corvane::testing::eventually;
using corvane::testing::ScopedEnvironment;
using corvane::testing::TemporaryHome;

const Json kListenerRefusal{{"authorized", false}};

// A socket to the path that speaks raw frames, for what a well-behaved client never sends.
UniqueFd connectRaw(const std::string& path) {
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    // A broken server must fail the read, not hang it.
    timeval limit{10, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

std::string rawFrame(const std::string& body) {
    std::string frame(4, '\0');
    auto length = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
    return frame + body;
}

using ListenerFrames = ToyServiceTest;

TEST_F(ListenerFrames, AFrameOfExactlyTheCapIsServedAndOneByteMoreClosesTheConnection) {
    UniqueFd socket = connectRaw(serviceSocketPath(kToyServiceName));
    ASSERT_TRUE(socket.valid());
    EXPECT_EQ(readFrame(socket.get()).object, (Json{{"accepted", true}}));

    std::string call = R"({"id":1,"method":"pingWithReply:"})";
    call.append(kXpcMaximumFrameBytes - call.size(), ' ');
    ASSERT_TRUE(writeFrame(socket.get(), rawFrame(call)));
    FrameReadResult reply = readFrame(socket.get());
    ASSERT_EQ(reply.status, FrameReadStatus::frame);
    EXPECT_EQ(reply.object, (Json{{"id", 1}, {"reply", {{"authorized", true}, {"type", "pong"}}}}));

    std::string header = rawFrame(std::string(1, ' ')).substr(0, 4);
    std::uint32_t over = static_cast<std::uint32_t>(kXpcMaximumFrameBytes + 1);
    for (int i = 0; i < 4; ++i) header[static_cast<std::size_t>(i)] = static_cast<char>((over >> (8 * i)) & 0xff);
    ASSERT_TRUE(writeFrame(socket.get(), header));
    EXPECT_EQ(readFrame(socket.get()).status, FrameReadStatus::endOfStream);
    EXPECT_TRUE(eventually([&] { return state_->invalidations == 1; }));
}

TEST_F(ListenerFrames, MalformedFramesCloseTheConnection) {
    struct Case {
        const char* name;
        std::string frame;
    };
    const Case cases[] = {
        {"empty body", rawFrame("")},
        {"not JSON", rawFrame("{\"id\":1,")},
        {"not an object", rawFrame(R"([1,"pingWithReply:"])")},
        {"duplicate key", rawFrame(R"({"id":1,"id":2,"method":"pingWithReply:"})")},
        {"extra key", rawFrame(R"({"id":1,"method":"pingWithReply:","x":0})")},
        {"id as text", rawFrame(R"({"id":"1","method":"pingWithReply:"})")},
        {"id as a double", rawFrame(R"({"id":1.0,"method":"pingWithReply:"})")},
        {"method not text", rawFrame(R"({"id":1,"method":7})")},
        {"invalid UTF-8", rawFrame("{\"id\":1,\"method\":\"\xff\"}")},
    };
    int expectedInvalidations = 0;
    for (const Case& c : cases) {
        UniqueFd socket = connectRaw(serviceSocketPath(kToyServiceName));
        ASSERT_TRUE(socket.valid()) << c.name;
        ASSERT_EQ(readFrame(socket.get()).status, FrameReadStatus::frame) << c.name;
        ASSERT_TRUE(writeFrame(socket.get(), c.frame)) << c.name;
        EXPECT_EQ(readFrame(socket.get()).status, FrameReadStatus::endOfStream) << c.name;
        ++expectedInvalidations;
        EXPECT_TRUE(eventually([&] { return state_->invalidations == expectedInvalidations; })) << c.name;
    }
}

// A peer that sends one call and then never reads again: what is written to it piles up in the
// socket until the writer's limit.
class StalledPeers : public ToyServiceTest {
protected:
    // A reply this large never fits in a local socket's buffer (net.core.wmem_default, about
    // 208 KiB, which neither end here raises), while the call that asks for it is still read and
    // parsed quickly under the thread sanitizer on a loaded machine.
    static constexpr std::size_t kUnreadReplyBytes = 1024 * 1024;

    void SetUp() override {
        // The write limit passes only when this clock is moved.
        installClock(clock_);
        ToyServiceTest::SetUp();
    }

    UniqueFd stalledPeerAfter(const Json& call) {
        UniqueFd socket = connectRaw(serviceSocketPath(kToyServiceName));
        EXPECT_EQ(readFrame(socket.get()).object, (Json{{"accepted", true}}));
        EXPECT_TRUE(writeFrame(socket.get(), rawFrame(call.dump())));
        return socket;
    }

    // Bytes written to the peer and not yet read: once there are any, the writer is inside the
    // frame's write, and the rest of the frame cannot fit.
    static int unreadBytes(const UniqueFd& socket) {
        int count = 0;
        return ioctl(socket.get(), FIONREAD, &count) == 0 ? count : -1;
    }

    // Runs `body` on a thread of its own; a body that never returns leaves no way to go on (the
    // listener cannot be torn down either), so the process ends with the failure shown.
    static void mustReturn(const char* what, const std::function<void()>& body) {
        auto returned = std::make_shared<std::atomic<bool>>(false);
        std::thread([returned, body] {
            body();
            returned->store(true);
        }).detach();
        if (!eventually([&] { return returned->load(); })) {
            std::fprintf(stderr, "%s never returned\n", what);
            std::abort();
        }
    }

    // Bytes this end wrote that the peer has not read yet.
    static int untakenBytes(const UniqueFd& socket) {
        int count = 0;
        return ioctl(socket.get(), SIOCOUTQ, &count) == 0 ? count : -1;
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(StalledPeers, AFrameWhoseRestDoesNotArriveWithinTheLimitEndsOnlyThatConnection) {
    corvane::testing::LogCapture log;
    UniqueFd stalled = connectRaw(serviceSocketPath(kToyServiceName));
    ASSERT_EQ(readFrame(stalled.get()).object, (Json{{"accepted", true}}));
    // 12 of the 100 bytes a header announces; the server has taken them when none are left unread.
    std::string begun = rawFrame(std::string(100, ' ')).substr(0, kXpcFrameHeaderBytes + 12);
    ASSERT_TRUE(writeFrame(stalled.get(), begun));
    ASSERT_TRUE(eventually([&] { return untakenBytes(stalled) == 0; }));

    auto client = connect();
    EXPECT_EQ(client->sendAndWait("pingWithReply:", std::nullopt, kListenerRefusal, generousDeadline()).reply["type"], "pong");
    clock_->advanceMilliseconds(kXpcFrameArrivalLimitMilliseconds - 1);
    EXPECT_TRUE(corvane::testing::staysFalse([&] { return state_->invalidations > 0; }));

    clock_->advanceMilliseconds(1);
    ASSERT_TRUE(eventually([&] { return state_->invalidations == 1; }));
    EXPECT_EQ(readFrame(stalled.get()).status, FrameReadStatus::endOfStream);
    EXPECT_TRUE(log.contains("frame_rest_overdue pid=" + std::to_string(getpid())));
    EXPECT_EQ(client->sendAndWait("pingWithReply:", std::nullopt, kListenerRefusal, generousDeadline()).reply["type"], "pong");
}

// A server that takes connections into its backlog and never reads them (stopped, frozen, busy).
TEST_F(StalledPeers, ACallThatCannotBeWrittenTimesOutAtItsDeadline) {
    const std::string silentService = "app.corvane.requester.silent";
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = serviceSocketPath(silentService);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd silent(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(silent.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent.get(), 4), 0);

    auto client = ClientConnection::toService(silentService, ClientOptions{true});
    auto returned = std::make_shared<std::atomic<bool>>(false);
    WaitedReply result;
    const std::int64_t deadline = steadyDeadlineAfterMilliseconds(1'000);
    std::thread caller([&, returned] {
        result = client->sendAndWait("echo:withReply:", Json{{"blob", std::string(kUnreadReplyBytes, 'e')}}, kListenerRefusal,
                                     deadline);
        returned->store(true);
    });
    clock_->advanceMilliseconds(999);
    EXPECT_TRUE(corvane::testing::staysFalse([&] { return returned->load(); }));
    clock_->advanceMilliseconds(1);
    if (!eventually([&] { return returned->load(); })) {
        std::fprintf(stderr, "the call never returned\n");
        std::abort();
    }
    caller.join();
    EXPECT_FALSE(result.answered);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.reply, kListenerRefusal);
    unlink(path.c_str());
}

TEST_F(StalledPeers, AReplyNotTakenWithinTheWriteLimitEndsOnlyThatConnection) {
    UniqueFd stalled = stalledPeerAfter(
        Json{{"id", 1}, {"method", "echo:withReply:"}, {"argument", {{"blob", std::string(kUnreadReplyBytes, 'e')}}}});
    ASSERT_TRUE(eventually([&] { return unreadBytes(stalled) > 0; }));

    // Meanwhile other peers are served, and the stalled one is kept until its limit.
    auto client = connect();
    EXPECT_EQ(client->sendAndWait("pingWithReply:", std::nullopt, kListenerRefusal, generousDeadline()).reply["type"], "pong");
    clock_->advanceMilliseconds(kXpcFrameWriteLimitMilliseconds - 1);
    EXPECT_TRUE(corvane::testing::staysFalse([&] { return state_->invalidations > 0; }));

    clock_->advanceMilliseconds(1);
    ASSERT_TRUE(eventually([&] { return state_->invalidations == 1; }));
    EXPECT_TRUE(eventually([&] { return listener_->connectionCount() == 1; }));
    // What the peer finds is a frame cut short.
    EXPECT_EQ(readFrame(stalled.get()).status, FrameReadStatus::failed);
    EXPECT_EQ(client->sendAndWait("pingWithReply:", std::nullopt, kListenerRefusal, generousDeadline()).reply["type"], "pong");
    mustReturn("stop", [&] { listener_->stop(); });
}

TEST_F(StalledPeers, StoppingEndsAParkedReplyBeingWrittenFromAnotherExecutor) {
    UniqueFd stalled = stalledPeerAfter(Json{{"id", 1}, {"method", "park:withReply:"}, {"argument", Json::object()}});
    ASSERT_TRUE(eventually([&] { return state_->parkedCount() == 1; }));

    // Another connection answers the parked call on its own executor, and its write waits on the
    // stalled peer; the clock never moves, so only stopping can end that wait.
    auto answering = connect();
    WaitedReply answered;
    std::thread answer([&] {
        answered = answering->sendAndWait("answerParked:withReply:", Json{{"bytes", kUnreadReplyBytes}}, kListenerRefusal,
                                          generousDeadline());
    });
    ASSERT_TRUE(eventually([&] { return unreadBytes(stalled) > 0; }));

    mustReturn("stop", [&] { listener_->stop(); });
    answer.join();
    EXPECT_EQ(listener_->connectionCount(), 0u);
    EXPECT_EQ(state_->invalidations, 2);
    std::vector<std::string> events = state_->recorded();
    EXPECT_NE(std::find(events.begin(), events.end(), "parked-reply-dropped"), events.end());
    // The answering connection ends a moment after the stalled one, so its own reply may still go
    // out in between; either way its call is answered, never left waiting.
    if (answered.error) {
        EXPECT_TRUE(answered.error->is(kXpcConnectionErrorDomain, kXpcConnectionInterrupted));
    } else {
        EXPECT_EQ(answered.reply, (Json{{"authorized", true}}));
    }
}

using ListenerAcceptance = ToyServiceTest;

TEST_F(ListenerAcceptance, ARefusedClientIsNeverAcceptedAndStaysInvalid) {
    state_->refuseEveryone = true;
    auto client = connect();
    WaitedReply first = client->sendAndWait("pingWithReply:", std::nullopt, kListenerRefusal, generousDeadline());
    ASSERT_TRUE(first.error);
    EXPECT_TRUE(first.error->is(kXpcConnectionErrorDomain, kXpcConnectionInvalid));
    WaitedReply second = client->sendAndWait("pingWithReply:", std::nullopt, kListenerRefusal, generousDeadline());
    ASSERT_TRUE(second.error);
    EXPECT_TRUE(second.error->is(kXpcConnectionErrorDomain, kXpcConnectionInvalid));
    EXPECT_EQ(state_->delegateCalls, 1);
    EXPECT_EQ(state_->invalidations, 0);
}

// One user's connections beyond the cap are closed unread, before the delegate sees them, and the
// service says so; once a held one ends, the next connection is accepted again.
TEST_F(ListenerAcceptance, ConnectionsOfOneUserBeyondTheCapAreClosedUnread) {
    const std::string path = serviceSocketPath(kToyServiceName);
    std::vector<UniqueFd> held;
    for (std::size_t index = 0; index < kMaximumConnectionsPerPeerUser; ++index) {
        held.push_back(connectRaw(path));
        ASSERT_TRUE(held.back().valid());
    }
    ASSERT_TRUE(eventually([&] { return state_->delegateCalls == static_cast<int>(kMaximumConnectionsPerPeerUser); }));

    UniqueFd refused = connectRaw(path);
    ASSERT_TRUE(refused.valid());
    char byte = 0;
    EXPECT_EQ(read(refused.get(), &byte, 1), 0);
    // The service closes the connection first and says so after: the close may be seen first.
    EXPECT_TRUE(eventually([&] { return state_->refusedOverLimit == 1; }));
    EXPECT_EQ(state_->delegateCalls, static_cast<int>(kMaximumConnectionsPerPeerUser));

    held.pop_back();
    ASSERT_TRUE(eventually([&] { return listener_->connectionCount() < kMaximumConnectionsPerPeerUser; }));
    UniqueFd admitted = connectRaw(path);
    ASSERT_TRUE(admitted.valid());
    EXPECT_TRUE(eventually([&] { return state_->delegateCalls == static_cast<int>(kMaximumConnectionsPerPeerUser) + 1; }));
    EXPECT_EQ(state_->refusedOverLimit, 1);
}

TEST_F(ListenerAcceptance, NothingListeningFailsTheCallsNotTheConstruction) {
    auto client = ClientConnection::toService("app.corvane.requester.absent");
    WaitedReply result = client->sendAndWait("pingWithReply:", std::nullopt, kListenerRefusal, generousDeadline());
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->is(kXpcConnectionErrorDomain, kXpcConnectionInvalid));
    EXPECT_EQ(result.reply, kListenerRefusal);
}

TEST_F(ListenerAcceptance, AfterADropOnlyAReconnectingClientComesBack) {
    auto staying = connect();
    auto reconnecting = connect(ClientOptions{true});
    for (ClientConnection* client : {staying.get(), reconnecting.get()}) {
        EXPECT_EQ(client->sendAndWait("pingWithReply:", std::nullopt, kListenerRefusal, generousDeadline()).reply["type"], "pong");
    }
    // Both have a call outstanding when the server goes, so both see the drop.
    WaitedReply interrupted[2];
    std::thread parkers[2];
    ClientConnection* clients[2] = {staying.get(), reconnecting.get()};
    for (int i = 0; i < 2; ++i) {
        parkers[i] = std::thread([&, i] {
            interrupted[i] = clients[i]->sendAndWait("park:withReply:", Json::object(), kListenerRefusal, generousDeadline());
        });
    }
    ASSERT_TRUE(eventually([&] { return state_->parkedCount() == 2; }));
    listener_.reset();
    for (int i = 0; i < 2; ++i) {
        parkers[i].join();
        ASSERT_TRUE(interrupted[i].error) << i;
        EXPECT_TRUE(interrupted[i].error->is(kXpcConnectionErrorDomain, kXpcConnectionInterrupted)) << i;
    }

    listener_ = Listener::forService(kToyServiceName, std::make_shared<ToyDelegate>(state_));
    listener_->resume();
    WaitedReply again = reconnecting->sendAndWait("pingWithReply:", std::nullopt, kListenerRefusal, generousDeadline());
    EXPECT_EQ(again.reply["type"], "pong");
    WaitedReply stayed = staying->sendAndWait("pingWithReply:", std::nullopt, kListenerRefusal, generousDeadline());
    ASSERT_TRUE(stayed.error);
    EXPECT_TRUE(stayed.error->is(kXpcConnectionErrorDomain, kXpcConnectionInvalid));
}

TEST_F(ListenerAcceptance, AfterNothingListenedOnlyAReconnectingClientComesBack) {
    listener_.reset();
    auto staying = connect();
    auto reconnecting = connect(ClientOptions{true});
    for (ClientConnection* client : {staying.get(), reconnecting.get()}) {
        WaitedReply absent = client->sendAndWait("pingWithReply:", std::nullopt, kListenerRefusal, generousDeadline());
        ASSERT_TRUE(absent.error);
        EXPECT_TRUE(absent.error->is(kXpcConnectionErrorDomain, kXpcConnectionInvalid));
    }

    listener_ = Listener::forService(kToyServiceName, std::make_shared<ToyDelegate>(state_));
    listener_->resume();
    EXPECT_EQ(reconnecting->sendAndWait("pingWithReply:", std::nullopt, kListenerRefusal, generousDeadline()).reply["type"],
              "pong");
    WaitedReply stayed = staying->sendAndWait("pingWithReply:", std::nullopt, kListenerRefusal, generousDeadline());
    ASSERT_TRUE(stayed.error);
    EXPECT_TRUE(stayed.error->is(kXpcConnectionErrorDomain, kXpcConnectionInvalid));
}

TEST_F(ListenerAcceptance, TheDelegateSeesThePeerPinnedWithItsStartTime) {
    int toChild[2];
    ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    std::string path = serviceSocketPath(kToyServiceName);
    pid_t child = fork();
    if (child == 0) {
        // Only system calls in the child of a threaded process.
        close(toChild[1]);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(3);
        char byte = 0;
        // Stays until the test lets it go (or the test process goes and the pipe closes).
        [[maybe_unused]] ssize_t ignored = read(toChild[0], &byte, 1);
        _exit(0);
    }
    close(toChild[0]);
    ASSERT_GT(child, 0);
    bool seen = eventually([&] { return state_->delegateCalls == 1; });
    std::optional<PeerProcess> peer;
    if (seen) {
        std::lock_guard<std::mutex> guard(state_->mutex);
        peer = state_->peers.at(0);
    }
    std::optional<process::ProcessStat> stat = process::readProcessStat(child);
    bool sameWhileAlive = peer && peer->isStillSameProcess();
    close(toChild[1]);
    int status = 0;
    waitpid(child, &status, 0);

    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid(), child);
    EXPECT_EQ(peer->uid(), geteuid());
    EXPECT_EQ(peer->gid(), getegid());
    EXPECT_GE(peer->pidfd(), 0);
    ASSERT_TRUE(stat);
    EXPECT_EQ(peer->startTimeNanoseconds(), stat->startTimeNanoseconds);
    EXPECT_TRUE(sameWhileAlive);
    // Reaped: its pid may now name anything, and the pinned peer knows it is gone.
    EXPECT_TRUE(peer->hasExited());
    EXPECT_FALSE(peer->isStillSameProcess());
}

TEST_F(ListenerAcceptance, APeerOfAnotherUserIsRefusedBeforeTheDelegate) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a child another user id; the suite's unprivileged user cannot";
    }
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid_t otherUid = nobody->pw_uid;
    gid_t otherGid = nobody->pw_gid;
    std::string path = serviceSocketPath(kToyServiceName);
    pid_t child = fork();
    if (child == 0) {
        // The kernel records the effective ids at connect. The file-system ids stay root's, so
        // the private directory and socket remain reachable and only the peer check can refuse.
        if (setegid(otherGid) != 0 || seteuid(otherUid) != 0) _exit(4);
        setfsuid(0);
        setfsgid(0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(3);
        struct pollfd entry {fd, POLLIN, 0};
        if (poll(&entry, 1, 10'000) != 1) _exit(2);
        char byte = 0;
        ssize_t count = read(fd, &byte, 1);
        // Closed without a word: refused. Any byte would be the accepted frame.
        _exit(count <= 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(state_->delegateCalls, 0);
}

TEST(ServiceSocket, IsPrivateAndRemovedWhenTheListenerGoes) {
    TemporaryHome home;
    std::string path = serviceSocketPath("app.corvane.requester.toy");
    EXPECT_EQ(path, home.path() + "/run/corvane/app.corvane.requester.toy") << "runtime directory from the private home";
    {
        auto listener = Listener::forService("app.corvane.requester.toy", std::make_shared<ToyDelegate>(std::make_shared<ToyState>()));
        struct stat status {};
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        ASSERT_EQ(stat(serviceSocketDirectory().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);

        // A listening socket belongs to a running server: a second one is refused.
        listener->resume();
        try {
            Listener::forService("app.corvane.requester.toy", std::make_shared<ToyDelegate>(std::make_shared<ToyState>()));
            ADD_FAILURE() << "second listener on a served path";
        } catch (const CorvaneError& error) {
            EXPECT_TRUE(error.is(kXpcErrorDomain, kXpcServiceAlreadyServed)) << error.what();
        }
    }
    struct stat status {};
    EXPECT_NE(lstat(path.c_str(), &status), 0);
}

TEST(ServiceSocket, AStaleSocketIsReplaced) {
    TemporaryHome home;
    std::string path = serviceSocketPath("app.corvane.requester.toy");
    prepareServiceSocketDirectory(serviceSocketDirectory());
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        UniqueFd stale(socket(AF_UNIX, SOCK_STREAM, 0));
        ASSERT_EQ(bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    auto state = std::make_shared<ToyState>();
    auto listener = Listener::forService("app.corvane.requester.toy", std::make_shared<ToyDelegate>(state));
    listener->resume();
    auto client = ClientConnection::toService("app.corvane.requester.toy");
    EXPECT_EQ(client->sendAndWait("pingWithReply:", std::nullopt, kListenerRefusal, generousDeadline()).reply["type"], "pong");
}

TEST(ServiceSocket, RefusesADirectoryOthersCanReach) {
    TemporaryHome home;
    corvane::paths::ensureDirectory(serviceSocketDirectory(), 0755);
    try {
        Listener::forService("app.corvane.requester.toy", std::make_shared<ToyDelegate>(std::make_shared<ToyState>()));
        ADD_FAILURE() << "listened in a directory open to others";
    } catch (const CorvaneError& error) {
        EXPECT_TRUE(error.is(kXpcErrorDomain, kXpcSocketDirectoryUnsafe)) << error.what();
    }
}

TEST(ServiceSocket, WithoutARuntimeDirectoryLivesInApplicationSupport) {
    TemporaryHome home;
    ScopedEnvironment noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(serviceSocketPath("svc"), home.applicationSupport() + "/run/svc");
}

}  // namespace
}  // namespace corvane::xpc::testing
