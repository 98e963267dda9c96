#pragma once

// The service exported to the enrollment lifecycle client: prepare exact-use custody, enroll with
// the core, activate exact-use custody, finalize.
//
// Thread contract: the object is immutable. Every step, from any connection, runs on the one
// process-wide setup executor (requesterSetupExecutor()), one at a time in arrival order, so two
// clients setting the Mac up at once cannot interleave their steps; each step answers its reply
// exactly once, from that executor, unless its caller's connection ended before the step's turn
// came: such a step is dropped unrun, so a client that left neither holds the queue (an enroll can
// wait minutes on the core) nor has the device owner asked on its behalf; an enroll already waiting
// on the core when its client leaves ends at its next poll. It holds no lock of its own across a
// step.

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

#include "platform/dispatch/serial_executor.hpp"
#include "platform/json/json.hpp"
#include "platform/process/pinned_process.hpp"
#include "platform/xpc/exported_interface.hpp"

namespace corvane {

inline constexpr const char* kLifecyclePrepareUnavailable = "exact-use setup is unavailable";
inline constexpr const char* kLifecyclePrepareRejected = "exact-use setup was rejected";
// Follows the rejection's cause when another setup holds custody until its invitation expires:
// what the person setting the machine up can do is wait until then, or remove custody.
inline constexpr const char* kLifecyclePreparePendingSetup = ": another setup is pending until ";
// Likewise for a setup cut off after its activation: it can still be finished with its own
// invitation until then, and is rolled back by the next start or enrollment after that.
inline constexpr const char* kLifecyclePrepareInterruptedSetup =
    ": another setup was interrupted before it finished; it can be finished with its own invitation until ";
inline constexpr const char* kLifecyclePrepareInterruptedSetupEnd = ", and is rolled back after that";
inline constexpr const char* kLifecycleEnrollUnavailable = "requester lifecycle is unavailable";
inline constexpr const char* kLifecycleEnrollIncomplete = "requester setup did not complete";
inline constexpr const char* kLifecycleActivateUnavailable = "exact-use activation is unavailable";
inline constexpr const char* kLifecycleActivateRejected = "exact-use activation was rejected";
inline constexpr const char* kLifecycleFinalizeRejected = "requester setup finalization was rejected";
inline constexpr const char* kLifecycleCustodyNotActivated = "exact-use custody was not activated";
inline constexpr const char* kLifecycleFinalizeFailed = "requester setup finalization failed";

// A step's reply, and whether its caller is gone (its connection ended), asked before the step runs.
class LifecycleReply {
public:
    using Answer = std::function<void(const Json&)>;
    // A caller that stays for its answer.
    template <typename Function>
        requires(!std::is_same_v<std::remove_cvref_t<Function>, LifecycleReply> &&
                 std::is_invocable_v<Function&, const Json&>)
    LifecycleReply(Function answer) : answer_(std::move(answer)) {}
    LifecycleReply(Answer answer, std::function<bool()> callerGone)
        : answer_(std::move(answer)), callerGone_(std::move(callerGone)) {}

    void operator()(const Json& reply) const { answer_(reply); }
    bool callerGone() const { return callerGone_ && callerGone_(); }

private:
    Answer answer_;
    std::function<bool()> callerGone_;
};

// The executor every setup step of this process runs on.
dispatch::SerialExecutor& requesterSetupExecutor();

// The operations behind the four steps; the service uses the real ones, tests may replace members.
struct RequesterLifecycleOperations {
    std::function<Json(const Json& request, const process::ProcessPin& client)> prepare;
    // `callerGone` tells whether the client that asked has left, so that a long wait ends with it.
    std::function<Json(const Json& request, const process::ProcessPin& client, const std::function<bool()>& callerGone)>
        enroll;
    std::function<Json(const Json& request)> activate;
    static RequesterLifecycleOperations system();
};

class CorvaneRequesterLifecycle {
public:
    // `observedClientPin`: the lifecycle client as pinned when it connected (its process id with
    // the start time and executable that keep the id from naming another process later); the
    // steps that look at who set the Mac up start from it and confirm it is still that process.
    explicit CorvaneRequesterLifecycle(const process::ProcessPin& observedClientPin,
                                       RequesterLifecycleOperations operations = RequesterLifecycleOperations::system());

    // The lifecycle client's process id as the listener observed it on the connection.
    pid_t observedClientPID() const { return observedClientPin_.pid; }
    const process::ProcessPin& observedClientPin() const { return observedClientPin_; }

    void prepare(const Json& request, LifecycleReply reply) const;
    void enroll(const Json& request, LifecycleReply reply) const;
    void activate(const Json& request, LifecycleReply reply) const;
    void finalizeEnrollment(const Json& request, LifecycleReply reply) const;

    // The four selectors over this object; the handlers keep it alive.
    static xpc::ExportedInterface exportedInterface(const std::shared_ptr<const CorvaneRequesterLifecycle>& lifecycle);

private:
    const process::ProcessPin observedClientPin_;
    const RequesterLifecycleOperations operations_;
};

// The finalize step's decision, run on the setup executor by finalizeEnrollment.
Json requesterFinalizeEnrollment(const Json& request);

}  // namespace corvane
