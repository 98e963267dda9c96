#pragma once

// The native-action poller of one trusted controller connection: runs the run-bundle jobs the core
// queues for this Mac (a command with secrets bound into its environment, its output redacted) and
// acknowledges each. It starts for any caller whose approved requester profile matches the ids of
// an authorized intent and whose caller guard admits the process chain behind the controller.
//
// Thread contract: start() may be called from any thread, any number of times; it reads the
// lifecycle record and observes the caller chain without holding a lock, then takes the engine's
// start lock only to create the timer (delivery_job_poller.hpp). Releasing the poller stops the
// polling; a tick already running finishes its job.

#include <memory>
#include <string>

#include "actuator/browser_channel/delivery_job_poller.hpp"
#include "actuator/core_channel/route_allow_list.hpp"
#include "platform/json/json.hpp"

namespace corvane {

inline constexpr DeliveryJobKind kNativeActionJobKind{kCapabilityNativeActionActuator, kNativeNextJobPath,
                                                      "run_bundle", "target_kind", "native_action"};

class CorvaneNativeActionActuator final : public DeliveryJobActuator {
public:
    CorvaneNativeActionActuator(const std::string& configPath, PeerIdentity peer);

    // Ids already trimmed by the caller. Never fails; does nothing when the conditions do not hold
    // or the poller already polls.
    void start(const std::string& profileID, const std::string& actorID);
};

}  // namespace corvane
