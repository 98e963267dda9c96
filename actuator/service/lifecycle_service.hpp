#pragma once

// The service exported to the enrollment lifecycle client: prepare exact-use custody, enroll with
// the core, activate exact-use custody, finalize.
//
// Thread contract: the object is immutable. Every step, from any connection, runs on the one
// process-wide setup executor (requesterSetupExecutor()), one at a time in arrival order, so two
// clients setting the Mac up at once cannot interleave their steps; each step answers its reply
// exactly once, from that executor. It holds no lock of its own across a step.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/serial_executor.hpp"
#include "platform/json/json.hpp"
#include "platform/process/pinned_process.hpp"
#include "platform/xpc/exported_interface.hpp"

namespace corvane {

inline constexpr const char* kLifecyclePrepareUnavailable = "exact-use setup is unavailable";
inline constexpr const char* kLifecyclePrepareRejected = "exact-use setup was rejected";
inline constexpr const char* kLifecycleEnrollUnavailable = "requester lifecycle is unavailable";
inline constexpr const char* kLifecycleEnrollIncomplete = "requester setup did not complete";
inline constexpr const char* kLifecycleActivateUnavailable = "exact-use activation is unavailable";
inline constexpr const char* kLifecycleActivateRejected = "exact-use activation was rejected";
inline constexpr const char* kLifecycleFinalizeRejected = "requester setup finalization was rejected";
inline constexpr const char* kLifecycleCustodyNotActivated = "exact-use custody was not activated";
inline constexpr const char* kLifecycleFinalizeFailed = "requester setup finalization failed";

using LifecycleReply = std::function<void(const Json&)>;

// The executor every setup step of this process runs on.
dispatch::SerialExecutor& requesterSetupExecutor();

// The operations behind the four steps; the service uses the real ones, tests may replace members.
struct RequesterLifecycleOperations {
    std::function<Json(const Json& request, const process::ProcessPin& client)> prepare;
    std::function<Json(const Json& request, const process::ProcessPin& client)> enroll;
    std::function<Json(const Json& request)> activate;
    static RequesterLifecycleOperations system();
};

class CorvaneRequesterLifecycle {
public:
    // `observedClient`: the lifecycle client as pinned when it connected; the steps that look at
    // who set the Mac up start from it and confirm it is still that process.
    explicit CorvaneRequesterLifecycle(const process::ProcessPin& observedClient,
                                       RequesterLifecycleOperations operations = RequesterLifecycleOperations::system());

    const process::ProcessPin& observedClient() const { return observedClient_; }

    void prepare(const Json& request, LifecycleReply reply) const;
    void enroll(const Json& request, LifecycleReply reply) const;
    void activate(const Json& request, LifecycleReply reply) const;
    void finalizeEnrollment(const Json& request, LifecycleReply reply) const;

    // The four selectors over this object; the handlers keep it alive.
    static xpc::ExportedInterface exportedInterface(const std::shared_ptr<const CorvaneRequesterLifecycle>& lifecycle);

private:
    const process::ProcessPin observedClient_;
    const RequesterLifecycleOperations operations_;
};

// The finalize step's decision, run on the setup executor by finalizeEnrollment.
Json requesterFinalizeEnrollment(const Json& request);

}  // namespace corvane
