#pragma once

#include "actuator/foundation/keychain_items.hpp"

namespace corvane {

inline constexpr const char* kEraseCustodyReason = "Erase this Mac's Corvane requester connection";
inline constexpr const char* kAbsenceUnconfirmedError = "requester custody absence could not be confirmed";

// After the device owner approves, removes exact-use custody and the machine identity key and
// stores a vacant lifecycle record that keeps the vault-key pins. Custody that exists but cannot
// be read (a damaged item, a lifecycle record that does not authenticate) is deleted, and the
// vacant record then keeps no pins: `vault_key_pins_preserved` says "false". Throws a reset failure
// (reset_failure.hpp) naming the first stage that failed; the stages before it stay done.
RequesterSecureEnclaveCleanupOutcome eraseRequesterSecureEnclaveState();

// Confirms, without a prompt, that no custody is left: each of the lifecycle record, the exact-use
// state and the machine identity key is either missing ("not found") or read and found empty.
// Never throws; custody that exists but cannot be read is "not confirmed".
RequesterSecureEnclaveCleanupOutcome confirmRequesterSecureEnclaveStateAbsent();

}  // namespace corvane
