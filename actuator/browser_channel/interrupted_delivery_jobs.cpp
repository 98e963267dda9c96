#include "actuator/browser_channel/interrupted_delivery_jobs.hpp"

#include "actuator/browser_channel/codex_browser_actuator.hpp"
#include "actuator/browser_channel/native_action_actuator.hpp"
#include "actuator/core_channel/core_request.hpp"
#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

void requesterAcknowledgeInterruptedDeliveryJobs(const std::string& configPath) {
    try {
        // No controller is connected yet: the actuator reports the jobs under its own identity.
        const PeerIdentity peer = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC);
        const std::string config = normalizedConfigPath(configPath);
        const RequesterCoreChannelServices services = requesterProcessCoreChannelServices();
        RequesterMachineSession session;
        for (const DeliveryJobKind& kind : {kNativeActionJobKind, kCodexBrowserJobKind}) {
            acknowledgePendingDeliveryJobs(
                kind.capability,
                [&](const std::string& path, const Json& body) {
                    const Json request{{"capability", kind.capability}, {"method", "POST"}, {"path", path},
                                       {"query", Json::object()}, {"body", body}};
                    requesterRuntimeCoreRequest(request, config, peer, session, services);
                },
                currentDeliveryJobCustody);
        }
    } catch (...) {
        // The pollers try again before they take a job.
    }
}

}  // namespace corvane
