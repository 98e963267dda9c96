#include "actuator/service/maintenance_reset.hpp"

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/service/reset_failure.hpp"
#include "platform/keychain/keychain.hpp"

namespace corvane {

namespace {

constexpr OSStatus kItemNotFound = -25300;

bool isItemNotFound(const std::exception& error) {
    const auto* ours = dynamic_cast<const CorvaneError*>(&error);
    return ours != nullptr && ours->domain() == keychain::kOSStatusErrorDomain && ours->code() == kItemNotFound;
}

template <typename Step>
auto stage(RequesterResetFailure failure, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (...) {
        throw requesterResetError(failure);
    }
}

}  // namespace

RequesterSecureEnclaveCleanupOutcome eraseRequesterSecureEnclaveState() {
    LocalAuthenticationContextRef context = stage(RequesterResetFailure::deviceOwnerAuthentication,
                                                  [] { return requesterSecureEnclaveCleanupAuthenticationContext(); });
    // The approval is spent on this erase: nothing after it may ask again.
    context = nonInteractiveAuthenticationContext(context);

    std::optional<Json> record = stage(RequesterResetFailure::lifecycleReset,
                                       [&] { return loadRequesterLifecycleRecordIfPresent(context); });

    // In this store the key's sealed representation is the machine-identity item itself; reading
    // it tells whether there is a key to remove.
    bool keyPresent = false;
    try {
        loadKeyRepresentation(requesterMachineIdentityKeyReference, context);
        keyPresent = true;
    } catch (const std::exception& error) {
        if (!isItemNotFound(error)) throw requesterResetError(RequesterResetFailure::machineIdentityCleanup);
    }

    Json exactUse = stage(RequesterResetFailure::exactUseReset, [] { return resetExactUseCustody(); });
    auto isTrue = [&](const char* key) {
        auto it = exactUse.find(key);
        return it != exactUse.end() && it->is_boolean() && it->get<bool>();
    };
    if (!isTrue("authorized") || !isTrue("custody_removed")) throw requesterResetError(RequesterResetFailure::exactUseReset);
    std::int64_t rolesRemoved = isTrue("role_removed") ? 1 : 0;

    OSStatus deleted = keychain::deleteItem(keychainQuery(requesterMachineIdentityKeyReference, context));
    if (deleted != 0 && deleted != kItemNotFound) throw requesterResetError(RequesterResetFailure::machineIdentityCleanup);
    if (keychainItemPresenceStatus(requesterMachineIdentityKeyReference, context) != kItemNotFound) {
        throw requesterResetError(RequesterResetFailure::machineIdentityCleanup);
    }
    if (keyPresent) ++rolesRemoved;

    stage(RequesterResetFailure::lifecycleReset, [&] {
        storeRequesterLifecycleRecordAtomically(vacantRequesterLifecyclePreservingManifestPin(record), context, std::nullopt);
    });

    return RequesterSecureEnclaveCleanupOutcome{
        {{"status", rolesRemoved > 0 ? "removed" : "absent"},
         {"requester_custody_removed", "true"},
         {"roles_removed", std::to_string(rolesRemoved)},
         {"vault_key_pins_preserved", "true"},
         {"mac_admin_state_removed", "false"}},
        std::nullopt};
}

RequesterSecureEnclaveCleanupOutcome confirmRequesterSecureEnclaveStateAbsent() {
    std::optional<Json> record;
    try {
        record = loadRequesterLifecycleRecord(nullptr);
    } catch (...) {
        // A record that cannot be loaded counts as absent; the key probe below still decides.
    }
    Json status = exactUseCustodyStatus();
    bool lifecycleAbsent = !record || textField(*record, "state") == "vacant";
    // Only "not found" proves the key item gone: a damaged or locked store is not an erased one.
    bool keyAbsent = keychainItemPresenceStatus(requesterMachineIdentityKeyReference, nullptr) == kItemNotFound;
    auto authorized = status.find("authorized");
    bool exactUseAuthorized = authorized != status.end() && authorized->is_boolean() && authorized->get<bool>();
    if (lifecycleAbsent && keyAbsent && !exactUseAuthorized) {
        return RequesterSecureEnclaveCleanupOutcome{{{"state", std::string(requesterSecureEnclaveRecoveryAllAbsent)}},
                                                    std::nullopt};
    }
    return RequesterSecureEnclaveCleanupOutcome{{}, std::string(kAbsenceUnconfirmedError)};
}

}  // namespace corvane
