/*
 * Binds the core channel's two service callbacks to the process's own profile lookup and grant
 * ledger.
 */
#include "actuator/core_channel/core_channel_services.hpp"

#include "actuator/core_channel/approved_profiles.hpp"
#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/foundation/process_constants.hpp"

namespace corvane {

RequesterCoreChannelServices requesterProcessCoreChannelServices() {
    return RequesterCoreChannelServices{
        nativeApprovedRequesterProfile,
        [](const Json& signedProof, const Json& requestBinding) {
            // The ledger is fetched on each call, not when the struct is built; its exceptions
            // reach the caller.
            requesterExactUseGrantLedger().registerProof(signedProof, requestBinding);
        },
    };
}

}  // namespace corvane
