#pragma once

// What the actuator exports to a trusted requester controller, one per controller connection: a
// status ping that says whether custody is usable, and the submission of an agent's intent, which
// goes unchanged to the connection's forwarding handler (the core authority behind it answers).
//
// Thread contract: no mutable state. Both methods run on the controller connection's executor;
// the ping reads the lifecycle record and the exact-use state synchronously there.

#include <functional>
#include <memory>
#include <string>

#include "actuator/browser_channel/core_authority.hpp"
#include "platform/json/json.hpp"
#include "platform/xpc/exported_interface.hpp"

namespace corvane {

inline constexpr std::string_view kRequesterPingSelector = "pingWithReply:";
inline constexpr std::string_view kRequesterSubmitIntentSelector = "submitMCPIntent:withReply:";

class RequesterIntentEndpoint {
public:
    using Reply = std::function<void(const Json& reply)>;
    using ForwardIntent = std::function<void(const Json& intent, const Reply& reply)>;

    explicit RequesterIntentEndpoint(ForwardIntent forwardIntent);

    // Replies once with the five-key status; never fails.
    void ping(const Reply& reply) const;
    // Hands the intent and the reply on as received; the forwarding handler replies once.
    void submitMCPIntent(const Json& intent, const Reply& reply) const;

private:
    const ForwardIntent forwardIntent_;
};

// {authorized: true, runtime_interface: "non_secret_intent", lifecycle_state,
// machine_identity_state, secret_unwrap_state}.
Json requesterIntentEndpointStatus();

// The controller protocol over the local service layer, served by `endpoint` (kept alive by the
// interface's handlers for as long as the connection keeps the interface).
xpc::ExportedInterface requesterControllerInterface(std::shared_ptr<const RequesterIntentEndpoint> endpoint);

// Called after every authorized answer with the intent's trimmed client_profile_id and
// local_channel_actor_id: the connection's delivery-job pollers decide whether to start.
using RequesterAuthorizedIntentHook = std::function<void(const std::string& profileId, const std::string& actorId)>;

// The forwarding handler of a controller connection: the intent goes to the core authority; an
// answer whose "authorized" is the boolean true first calls `onAuthorized` (when given); then the
// answer goes back unchanged.
RequesterIntentEndpoint::ForwardIntent requesterIntentForwarding(std::shared_ptr<RequesterCoreAuthority> authority,
                                                                 RequesterAuthorizedIntentHook onAuthorized);

}  // namespace corvane
