#pragma once

// What the core channel asks of the rest of the actuator, handed in by its caller: the approved
// requester profile of a local caller, and the grant ledger that files a signed secret-action
// request as a pending grant. The service wiring passes the process-wide ones; tests pass doubles.

#include <functional>
#include <optional>
#include <string>

#include "actuator/core_channel/peer_identity.hpp"
#include "platform/json/json.hpp"

namespace corvane {

struct RequesterCoreChannelServices {
    // The approved profile of the lifecycle record that this peer, profile id and actor id name, or
    // none.
    std::function<std::optional<Json>(const PeerIdentity& peer, const std::string& profileId,
                                      const std::string& actorId)>
        approvedProfile;
    // Registers the signed request proof with its request binding as a pending grant; throws when
    // the ledger refuses it.
    std::function<void(const Json& signedProof, const Json& requestBinding)> registerPendingGrant;
};

// The process's own: the approved profiles of the active lifecycle record and the process-wide
// grant ledger.
RequesterCoreChannelServices requesterProcessCoreChannelServices();

}  // namespace corvane
