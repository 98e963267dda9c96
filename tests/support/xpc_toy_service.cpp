/*
 * Answers a small set of test calls over the real listener and leaves a trace of them in a state
 * shared with the test. The delegate gives each accepted connection its own table of handlers,
 * which all work on that one state. Tests steer the handlers through its latches and parked
 * replies, and read the outcome from its events and counters. One mutex guards the lists; record()
 * takes it itself, so it must not be called with the mutex held.
 */
#include "tests/support/xpc_toy_service.hpp"

#include "platform/clock/clock.hpp"
#include "platform/xpc/frame.hpp"

namespace corvane::xpc::testing {

void ToyState::record(const std::string& event) {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back(event);
}

std::vector<std::string> ToyState::recorded() {
    std::lock_guard<std::mutex> guard(mutex);
    // The copy is made under the lock, so the caller can go through it while handlers go on
    // recording.
    return events;
}

std::size_t ToyState::parkedCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return parked.size();
}

ToyState::Parked ToyState::parkedAt(std::size_t index) {
    std::lock_guard<std::mutex> guard(mutex);
    // Throws std::out_of_range when nothing is parked at that index yet; parkedCount() tells when
    // it is there.
    return parked.at(index);
}

bool ToyDelegate::shouldAcceptNewConnection(ServerConnection& connection) {
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->peers.push_back(connection.peer());
    }
    // Counted after the peer is kept, so a test that sees the count finds the peer.
    ++state_->delegateCalls;
    // A refused peer has been kept and counted by now, but gets no handlers.
    if (state_->refuseEveryone) return false;

    // The handlers hold the state itself rather than this delegate, so they keep it alive even
    // after the delegate is gone.
    std::shared_ptr<ToyState> state = state_;
    // Waits in handlers end long before this unless the code under test is broken.
    auto handlerDeadline = [] { return steadyDeadlineAfterMilliseconds(10'000); };
    ExportedInterface interface;
    interface.methodWithoutArgument("pingWithReply:", [](ReplyHandle reply) {
        reply.reply(Json{{"authorized", true}, {"type", "pong"}});
    });
    interface.method("echo:withReply:", [state](const Json& argument, ReplyHandle reply) {
        // The index a caller numbers its calls with, so that the record shows their order.
        auto index = argument.find("i");
        // An argument {"i": 3} is recorded as "echo 3"; a missing or non-integer index leaves
        // plain "echo".
        state->record(index != argument.end() && index->is_number_integer() ? "echo " + index->dump() : "echo");
        reply.reply(Json{{"authorized", true}, {"echo", argument}});
    });
    interface.method("park:withReply:", [state](const Json& argument, ReplyHandle reply) {
        std::lock_guard<std::mutex> guard(state->mutex);
        // No reply is sent here: the stored handle lets the test, or answerParked, answer after
        // this handler has returned.
        state->parked.push_back({argument, reply});
    });
    interface.method("block:withReply:", [state, handlerDeadline](const Json&, ReplyHandle reply) {
        state->record("block-start");
        // The wait's result is not looked at, so the handler goes on to answer after the deadline
        // as well. The event after the reply tells whether the handle took it.
        state->release.wait(handlerDeadline());
        state->record("block-end");
        state->record(reply.reply(Json{{"authorized", true}}) ? "block-replied" : "block-reply-dropped");
    });
    interface.method("waitForSignal:withReply:", [state, handlerDeadline](const Json&, ReplyHandle reply) {
        state->record("waiting");
        // Unlike block, this passes the wait's outcome on: the caller reads false when the
        // deadline came first.
        bool signalled = state->signal.wait(handlerDeadline());
        reply.reply(Json{{"authorized", true}, {"signalled", signalled}});
    });
    interface.method("signal:withReply:", [state](const Json&, ReplyHandle reply) {
        state->signal.countDown();
        reply.reply(Json{{"authorized", true}});
    });
    interface.method("huge:withReply:", [state](const Json&, ReplyHandle reply) {
        // The text alone is as long as the frame cap, so the JSON around it pushes the reply over.
        const bool sent = reply.reply(Json{{"authorized", true}, {"blob", std::string(kXpcMaximumFrameBytes, 'x')}});
        state->record(sent ? "huge-replied" : "huge-reply-not-sent");
    });
    interface.method("answerParked:withReply:", [state](const Json& argument, ReplyHandle reply) {
        std::vector<ToyState::Parked> parked;
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            // Copied so that the lock is free again before record() needs it below. The entries
            // also stay in the shared list, so parkedCount() does not fall.
            parked = state->parked;
        }
        // Without "bytes" the text is empty, but the parked replies are still answered.
        std::string blob(argument.value("bytes", std::size_t{0}), 'p');
        for (const ToyState::Parked& entry : parked) {
            state->record("answering-parked");
            bool sent = entry.reply.reply(Json{{"authorized", true}, {"blob", blob}});
            state->record(sent ? "parked-replied" : "parked-reply-dropped");
        }
        reply.reply(Json{{"authorized", true}});
    });
    connection.setExportedInterface(std::move(interface));
    connection.setInvalidationHandler([state, &connection] {
        // Both counters rise before the event is recorded, so a test that sees "invalidated" finds
        // them up to date.
        if (!connection.isOnExecutor()) ++state->invalidationsOffExecutor;
        ++state->invalidations;
        state->record("invalidated");
    });
    return true;
}

}  // namespace corvane::xpc::testing
