/*
 * Builds the vacant lifecycle record that keeps vault-key pins, and sorts the outcome of loading
 * the record into present, absent or inaccessible. It also gates the machine identity key on the
 * record's state, so the key is handed out only while custody is pending or active.
 */
#include "actuator/foundation/lifecycle_records.hpp"

#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"

namespace corvane {

// All or nothing: pins {"a": {}, "b": 3} yield an empty object, because one entry is not an
// object. A missing record or field gives the same empty result, so "vault_pins" is always
// present.
Json requesterVaultKeyPins(const std::optional<Json>& record) {
    Json pins = Json::object();
    if (record && record->is_object()) {
        auto it = record->find("vault_pins");
        if (it != record->end() && it->is_object()) {
            bool allObjects = true;
            for (const auto& pin : it->items()) allObjects = allObjects && pin.value().is_object();
            if (allObjects) pins = *it;
        }
    }
    return Json{{"vault_pins", pins}};
}

Json vacantRequesterLifecyclePreservingManifestPin(const std::optional<Json>& record,
                                                   const std::string& consumedArtifactHash,
                                                   std::int64_t consumedUntil) {
    Json vacant{
        {"version", 1},
        {"state", kRequesterLifecycleStateVacant},
        {"consumed_setup_artifact_sha256", consumedArtifactHash},
        {"consumed_until_epoch_ms", consumedUntil},
        {"approved_profiles", Json::array()},
        {"consumed_action_authorizations", Json::array()},
    };
    // Of the old record, only the pins survive; profiles and action authorizations start empty.
    Json pins = requesterVaultKeyPins(record);
    for (const auto& entry : pins.items()) vacant[entry.key()] = entry.value();
    return vacant;
}

std::optional<OSStatus> RequesterCustodyRecordState::inaccessibleStatus() const {
    if (const auto* inaccessible = std::get_if<Inaccessible>(&value_)) return inaccessible->status;
    return std::nullopt;
}

std::optional<Json> RequesterCustodyRecordState::readableRecord() const {
    if (const auto* present = std::get_if<Present>(&value_)) return present->record;
    return std::nullopt;
}

RequesterCustodyRecordState requesterCustodyRecordState(const LocalAuthenticationContextRef& authenticationContext) {
    try {
        return RequesterCustodyRecordState::present(loadRequesterLifecycleRecord(authenticationContext));
    } catch (const CorvaneError& error) {
        // Only errSecItemNotFound proves absence. A locked item, say -25308, stays inaccessible
        // with its status, so custody that exists is not mistaken for a blank slate.
        if (error.domain() == keychain::kOSStatusErrorDomain) {
            if (error.code() == keychain::errSecItemNotFound) return RequesterCustodyRecordState::absent();
            return RequesterCustodyRecordState::inaccessible(static_cast<OSStatus>(error.code()));
        }
        // An error from another domain has no keychain status, so errSecAuthFailed stands in for
        // it.
        return RequesterCustodyRecordState::inaccessible(keychain::errSecAuthFailed);
    } catch (...) {
        // Whatever else went wrong, custody that exists but cannot be read is inaccessible.
        return RequesterCustodyRecordState::inaccessible(keychain::errSecAuthFailed);
    }
}

Bytes requesterCustodyRepresentation(RequesterSecureEnclaveRole) {
    // The machine identity key is the only key custody holds.
    const std::shared_ptr<const Json> record = loadSharedRequesterLifecycleRecord(nullptr);
    // The view does not own its text, so the record is held in a local until the comparisons are
    // done. The state is checked before the key is loaded: a vacant record throws here.
    const std::string_view state = textFieldView(*record, "state");
    if (state != kRequesterLifecycleStateSetupPending && state != kRequesterLifecycleStateActive) {
        throw requesterLifecycleAuthenticationError();
    }
    return requesterMachineIdentityKeyRepresentation();
}

}  // namespace corvane
