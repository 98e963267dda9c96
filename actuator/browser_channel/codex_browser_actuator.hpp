#pragma once

// The in-app browser poller of one trusted controller connection: runs the secret actions the core
// queues for the agent host's own browser (driven through the local DevTools endpoint of the
// controller profile by the exact-use engine's browser executor), posts the written-back value
// where the action sealed one, and acknowledges each job. It starts only when the controller's
// caller is the in-app agent itself, recognised through exactly one approved requester profile
// whose recorded signing identity is that agent's.
//
// Thread contract: as the native-action poller's (native_action_actuator.hpp).

#include <memory>
#include <string>
#include <string_view>

#include "actuator/browser_channel/delivery_job_poller.hpp"
#include "actuator/core_channel/route_allow_list.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The signing identity of the agent host whose in-app browser takes these jobs, as the caller
// guard records it.
inline constexpr std::string_view kInAppAgentSigningIdentifier = "com.openai.codex";
inline constexpr std::string_view kInAppAgentTeamIdentifier = "2DC432GLL2";

inline constexpr DeliveryJobKind kCodexBrowserJobKind{kCapabilityCodexBrowserActuator, kCodexNextJobPath,
                                                      "browser_secret_runner", "target_context",
                                                      "codex_app_browser"};

class CorvaneCodexBrowserActuator final : public DeliveryJobActuator {
public:
    CorvaneCodexBrowserActuator(const std::string& configPath, PeerIdentity peer);

    // Ids already trimmed by the caller. Never fails; does nothing unless exactly one approved
    // profile passes every start check, or when the poller already polls.
    void start(const std::string& profileID, const std::string& actorID);
};

// The profile's recorded caller guard names the in-app agent's signing identity.
bool callerGuardNamesInAppAgent(const Json& profile);

}  // namespace corvane
