/*
 * Moves a setup from pending to active: the pending record is loaded, the authorization is checked
 * against it, and the returned record, which holds the new vault pin, is turned into the active
 * one and stored. The storing step checks nothing itself and relies on its caller having verified
 * first.
 */
#include "actuator/custody/setup_promotion.hpp"

#include "actuator/custody/pending_lifecycle.hpp"
#include "actuator/custody/setup_authorization.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "platform/clock/clock.hpp"

namespace corvane {

Json verifyPendingSetupAuthorization(const Json& authorization) {
    Json pending = pendingRequesterLifecycle(true);
    return verifySetupAuthorizationAgainstPending(authorization, pending);
}

void promotePendingRequesterLifecycle(const Json& authorization, const std::string& seededMachineID) {
    Json verified = verifyPendingSetupAuthorization(authorization);
    if (seededMachineID.empty()) throw requesterLifecycleAuthenticationError();
    storeActiveRequesterLifecycle(verified, authorization, seededMachineID);
}

void storeActiveRequesterLifecycle(const Json& pending, const Json& authorization, const std::string& seededMachineID) {
    // The creation time is the wall clock at storing, not the authorization's issue time.
    Json active = requesterActiveLifecycleRecord(pending, authorization, seededMachineID,
                                                 currentClock().wallMilliseconds());
    storeRequesterLifecycleRecordAtomically(active, nullptr, std::nullopt);
}

}  // namespace corvane
