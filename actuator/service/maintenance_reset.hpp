#pragma once

#include "actuator/foundation/keychain_items.hpp"

namespace corvane {

inline constexpr const char* kEraseCustodyReason = "Erase this Mac's Corvane requester connection";
inline constexpr const char* kAbsenceUnconfirmedError = "requester custody absence could not be confirmed";

// After the device owner approves, removes exact-use custody and the machine identity key and
// stores a vacant lifecycle record that keeps the vault-key pins. Throws a reset failure
// (reset_failure.hpp) naming the first stage that failed; the stages before it stay done.
RequesterSecureEnclaveCleanupOutcome eraseRequesterSecureEnclaveState();

// Confirms, without a prompt, that no custody is left. Never throws for a custody that merely
// cannot be read: that is "not confirmed".
RequesterSecureEnclaveCleanupOutcome confirmRequesterSecureEnclaveStateAbsent();

}  // namespace corvane
