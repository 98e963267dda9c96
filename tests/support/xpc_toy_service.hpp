#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/semaphore.hpp"
#include "platform/xpc/listener.hpp"
#include "platform/xpc/peer_process.hpp"
#include "platform/xpc/reply_handle.hpp"

namespace corvane::xpc::testing {

// A small protocol over the real listener, for testing the transport:
//   pingWithReply:        no argument; answers {"authorized": true, "type": "pong"}
//   echo:withReply:       answers {"authorized": true, "echo": argument}
//   park:withReply:       keeps the reply handle (and the argument) for the test to answer
//   block:withReply:      waits until the test releases it, then answers
//   waitForSignal:withReply: waits until signal:withReply: arrives (on any connection)
//   signal:withReply:     opens what waitForSignal waits on
//   huge:withReply:       answers with a reply larger than the frame cap; records whether the
//                         handle said it went out ("huge-replied") or not ("huge-reply-not-sent")
//   answerParked:withReply: answers every parked reply with {"bytes": N} bytes of text, on this
//                         connection's executor, then answers its own caller
struct ToyState {
    struct Parked {
        Json argument;
        ReplyHandle reply;
    };

    std::mutex mutex;
    std::vector<Parked> parked;
    std::vector<std::string> events;
    std::vector<PeerProcess> peers;
    std::atomic<int> invalidations{0};
    std::atomic<int> invalidationsOffExecutor{0};
    std::atomic<int> delegateCalls{0};
    std::atomic<int> refusedOverLimit{0};
    std::atomic<bool> refuseEveryone{false};
    dispatch::Latch release{1};
    dispatch::Latch signal{1};

    void record(const std::string& event);
    std::vector<std::string> recorded();
    std::size_t parkedCount();
    Parked parkedAt(std::size_t index);
};

class ToyDelegate final : public ListenerDelegate {
public:
    explicit ToyDelegate(std::shared_ptr<ToyState> state) : state_(std::move(state)) {}
    bool shouldAcceptNewConnection(ServerConnection& connection) override;
    void connectionRefusedOverLimit(const PeerProcess&) override { ++state_->refusedOverLimit; }

private:
    std::shared_ptr<ToyState> state_;
};

}  // namespace corvane::xpc::testing
