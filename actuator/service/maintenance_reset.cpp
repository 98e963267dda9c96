#include "actuator/service/maintenance_reset.hpp"

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "actuator/service/reset_failure.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/local_auth/local_authentication.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane {

namespace {

constexpr OSStatus kItemNotFound = -25300;

bool isItemNotFound(const std::exception& error) {
    const auto* ours = dynamic_cast<const CorvaneError*>(&error);
    return ours != nullptr && ours->domain() == keychain::kOSStatusErrorDomain && ours->code() == kItemNotFound;
}

// An item whose file is there but does not open: sealed on another machine or damaged on disk.
bool isDamagedItem(const std::exception& error) {
    const auto* ours = dynamic_cast<const CorvaneError*>(&error);
    return ours != nullptr && ours->is(keychain::kOSStatusErrorDomain, keychain::errSecDecode);
}

// A lifecycle record that is there but cannot be used: a damaged item, or one that does not
// authenticate while the platform custody that would authenticate it is at hand (without it the
// record may be sound, and is not given up).
bool isUnreadableLifecycleRecord(const std::exception& error) {
    if (isDamagedItem(error)) return true;
    const auto* ours = dynamic_cast<const CorvaneError*>(&error);
    return ours != nullptr && ours->is(kRequesterLifecycleErrorDomain, 1) && secure_enclave::platformCustodyAvailable();
}

// The device owner's approval of the erase. An owner who cannot be asked here at all (no polkit
// to evaluate the policy, no agent to show its prompt) stops the erase with the service's reason,
// as no retry can mend that; a refusal, a dismissed prompt or any other failure stops it plainly.
LocalAuthenticationContextRef deviceOwnerApproval() {
    try {
        return requesterSecureEnclaveCleanupAuthenticationContext();
    } catch (const CorvaneError& error) {
        using local_auth::LocalAuthenticationErrorCode;
        for (LocalAuthenticationErrorCode unaskable :
             {LocalAuthenticationErrorCode::policyUnavailable, LocalAuthenticationErrorCode::notInteractive}) {
            if (error.is(local_auth::kLocalAuthenticationErrorDomain, static_cast<std::int64_t>(unaskable))) {
                throw deviceOwnerUnaskableError(error.description());
            }
        }
    } catch (...) {
    }
    throw requesterResetError(RequesterResetFailure::deviceOwnerAuthentication);
}

template <typename Step>
auto stage(RequesterResetFailure failure, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (...) {
        throw requesterResetError(failure);
    }
}

// The lifecycle record to vacate, none when there is none. Custody that exists but does not load
// is still this Mac's to erase: a record that does not authenticate (an interrupted store, a
// damaged item) is deleted instead of read, and its vault-key pins, which nothing vouches for any
// more, are not kept (`pinsPreserved` turns false).
std::optional<Json> recordToVacate(const LocalAuthenticationContextRef& context, bool& pinsPreserved) {
    try {
        return loadRequesterLifecycleRecordIfPresent(context);
    } catch (const std::exception& error) {
        if (!isUnreadableLifecycleRecord(error)) throw requesterResetError(RequesterResetFailure::lifecycleReset);
        pinsPreserved = false;
        return std::nullopt;
    }
}

// In this store the key's sealed representation is the machine-identity item itself; reading it
// tells whether there is a key to remove. A damaged item is a key all the same.
bool machineIdentityKeyPresent(const LocalAuthenticationContextRef& context) {
    try {
        loadKeyRepresentation(requesterMachineIdentityKeyReference, context);
        return true;
    } catch (const std::exception& error) {
        if (isDamagedItem(error)) return true;
        if (!isItemNotFound(error)) throw requesterResetError(RequesterResetFailure::machineIdentityCleanup);
        return false;
    }
}

// Deleted, then confirmed gone.
void deleteMachineIdentityKey(const LocalAuthenticationContextRef& context) {
    OSStatus deleted = keychain::deleteItem(keychainQuery(requesterMachineIdentityKeyReference, context));
    if (deleted != 0 && deleted != kItemNotFound) throw requesterResetError(RequesterResetFailure::machineIdentityCleanup);
    if (keychainItemPresenceStatus(requesterMachineIdentityKeyReference, context) != kItemNotFound) {
        throw requesterResetError(RequesterResetFailure::machineIdentityCleanup);
    }
}

void storeVacantLifecycle(const std::optional<Json>& record, bool pinsPreserved, const LocalAuthenticationContextRef& context) {
    stage(RequesterResetFailure::lifecycleReset, [&] {
        if (!pinsPreserved) {
            // A damaged item cannot be updated in place; the vacant record goes in as a new one.
            OSStatus removed = keychain::deleteItem(keychainQuery(requesterLifecycleKeyReference, context));
            if (removed != 0 && removed != kItemNotFound) throw keychain::osStatusError(removed);
        }
        storeRequesterLifecycleRecordAtomically(vacantRequesterLifecyclePreservingManifestPin(record), context, std::nullopt);
    });
}

}  // namespace

RequesterSecureEnclaveCleanupOutcome eraseRequesterSecureEnclaveState() {
    LocalAuthenticationContextRef context = deviceOwnerApproval();
    // The approval is spent on this erase: nothing after it may ask again.
    context = nonInteractiveAuthenticationContext(context);

    bool pinsPreserved = true;
    std::optional<Json> record = recordToVacate(context, pinsPreserved);
    const bool keyPresent = machineIdentityKeyPresent(context);

    // A state that does not load is deleted unread: whatever key it held goes with it.
    bool useStateDiscarded = stage(RequesterResetFailure::exactUseReset, [] { return useDiscardUnreadableState(); });
    if (useStateDiscarded) pinsPreserved = false;
    ExactUseReset exactUse = stage(RequesterResetFailure::exactUseReset, [] { return resetExactUseCustody(); });
    if (!exactUse.authorized || !exactUse.custodyRemoved) throw requesterResetError(RequesterResetFailure::exactUseReset);
    std::int64_t rolesRemoved = exactUse.roleRemoved || useStateDiscarded ? 1 : 0;

    deleteMachineIdentityKey(context);
    if (keyPresent) ++rolesRemoved;
    storeVacantLifecycle(record, pinsPreserved, context);
    // Nothing this process opened of the custody it removed stays in the keychain's memory.
    keychain::forgetOpenedItems();

    return RequesterSecureEnclaveCleanupOutcome{
        {{"status", rolesRemoved > 0 ? "removed" : "absent"},
         {"requester_custody_removed", "true"},
         {"roles_removed", std::to_string(rolesRemoved)},
         {"vault_key_pins_preserved", pinsPreserved ? "true" : "false"},
         {"mac_admin_state_removed", "false"}},
        std::nullopt};
}

RequesterSecureEnclaveCleanupOutcome confirmRequesterSecureEnclaveStateAbsent() {
    const RequesterSecureEnclaveCleanupOutcome unconfirmed{{}, std::string(kAbsenceUnconfirmedError)};
    // Only "not found" proves an item gone: custody that exists but cannot be read (a damaged or
    // locked item, a record that does not authenticate) is not erased custody.
    std::optional<Json> record;
    try {
        record = loadRequesterLifecycleRecordIfPresent(nullptr);
        loadUseState();
    } catch (...) {
        return unconfirmed;
    }
    Json status = exactUseCustodyStatus();
    bool lifecycleAbsent = !record || textField(*record, "state") == "vacant";
    bool keyAbsent = keychainItemPresenceStatus(requesterMachineIdentityKeyReference, nullptr) == kItemNotFound;
    auto authorized = status.find("authorized");
    bool exactUseAuthorized = authorized != status.end() && authorized->is_boolean() && authorized->get<bool>();
    if (lifecycleAbsent && keyAbsent && !exactUseAuthorized) {
        return RequesterSecureEnclaveCleanupOutcome{{{"state", std::string(requesterSecureEnclaveRecoveryAllAbsent)}},
                                                    std::nullopt};
    }
    return unconfirmed;
}

}  // namespace corvane
