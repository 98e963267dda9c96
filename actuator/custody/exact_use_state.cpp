#include "actuator/custody/exact_use_state.hpp"

#include <atomic>

#include "actuator/custody/vault_key_certificates.hpp"
#include "actuator/foundation/custody_marker.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "actuator/foundation/support_file_lock.hpp"
#include "platform/local_auth/local_authentication.hpp"

namespace corvane {

namespace {

using keychain::osStatusError;

// Software enclave keys live only in their sealed representation, which the state item holds; the
// store keeps no key items beside it, so a key deleted by its representation is always "not found"
// and forgetting the representation is what removes the key.
keychain::OSStatus deleteKeyItemByPersistentReference(const Bytes&) { return keychain::errSecItemNotFound; }

#ifdef CORVANE_TESTING
std::atomic<std::uint64_t> useStateLoads{0};
#endif

}  // namespace

keychain::ItemQuery useStateQuery() {
    auto context = std::make_shared<local_auth::LocalAuthenticationContext>();
    context->setInteractionNotAllowed(true);
    // The state is owned by the keychain: each reading opens the item afresh, and nothing of it is
    // kept in the keychain's memory of opened items.
    return keychain::ItemQuery{std::string(exactUseKeychainService), std::string(exactUseStateAccount), context, true,
                               false};
}

std::optional<Json> loadUseState() {
#ifdef CORVANE_TESTING
    ++useStateLoads;
#endif
    if (requesterCustodyLockedToPreviousBuild()) {
        keychain::OSStatus status = keychain::itemPresence(useStateQuery());
        if (status == keychain::errSecItemNotFound) return std::nullopt;
        // The item of a build that no longer holds custody is never read, whatever it holds.
        throw osStatusError(keychain::errSecInteractionNotAllowed);
    }
    // Parsed where the keychain opened it: the opened bytes are wiped as this reading lets go.
    std::shared_ptr<const SecretBytes> data;
    keychain::OSStatus status = keychain::copySharedItemData(useStateQuery(), data);
    if (status == keychain::errSecItemNotFound) return std::nullopt;
    if (status != keychain::errSecSuccess) throw osStatusError(status);
    if (data->empty()) throw osStatusError(status);
    Json state = readJSONOrThrow(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!state.is_object()) throw osStatusError(status);
    return state;
}

void saveUseState(const Json& state) {
    Bytes data = useCanonical(state);
    keychain::OSStatus status = keychain::updateItemData(useStateQuery(), data);
    if (status == keychain::errSecSuccess) return;
    if (status != keychain::errSecItemNotFound) throw osStatusError(status);
    status = keychain::addItem(useStateQuery(), keychain::Accessibility::afterFirstUnlockThisDeviceOnly, data);
    if (status != keychain::errSecSuccess) throw osStatusError(status);
}

#ifdef CORVANE_TESTING
std::uint64_t useStateLoadsForTesting() { return useStateLoads.load(); }
#endif

bool useVacateCustody(const std::optional<Json>& state) {
    bool removed = false;
    if (state) {
        std::optional<Bytes> representation = useDecode(textField(*state, "key_representation"));
        if (representation && !representation->empty()) {
            keychain::OSStatus status = deleteKeyItemByPersistentReference(*representation);
            if (status != keychain::errSecSuccess && status != keychain::errSecItemNotFound) throw osStatusError(status);
            removed = true;
        }
    }
    Json pins = state ? vaultPinsOf(*state) : Json::object();
    if (!pins.empty()) {
        saveUseState(Json{{"version", 1}, {"state", "vacant"}, {"vault_id", textField(*state, "vault_id")}, {"vault_pins", pins}});
        return removed;
    }
    keychain::OSStatus status = keychain::deleteItem(useStateQuery());
    if (status != keychain::errSecSuccess && status != keychain::errSecItemNotFound) throw osStatusError(status);
    if (loadUseState()) throw osStatusError(status);
    return removed;
}

bool useDiscardUnreadableState() {
    bool discarded = false;
    withExactUseStateLocked([&] {
        try {
            loadUseState();
            return;
        } catch (const CorvaneError& error) {
            bool damaged = error.is(keychain::kOSStatusErrorDomain, keychain::errSecDecode) ||
                           error.is(keychain::kOSStatusErrorDomain, keychain::errSecSuccess) ||
                           error.domain() == kJsonErrorDomain;
            if (!damaged) throw;
        }
        keychain::OSStatus status = keychain::deleteItem(useStateQuery());
        if (status != keychain::errSecSuccess && status != keychain::errSecItemNotFound) throw osStatusError(status);
        discarded = true;
    });
    return discarded;
}

Json exactUseCustodyStatus() {
    std::optional<Json> state;
    try {
        state = loadUseState();
    } catch (const CorvaneError&) {
        state.reset();
    }
    if (!state || textField(*state, "state") != "active") {
        return Json{{"authorized", false}, {"custody_state", "unavailable"}};
    }
    // Written by this system an active state has every field; a missing one answers null rather
    // than ending the process.
    auto value = [&](const char* key) { return state->contains(key) ? (*state)[key] : Json(nullptr); };
    return Json{{"authorized", true},
                {"custody_state", "verified"},
                {"seeded_machine_id", value("seeded_machine_id")},
                {"public_key", value("public_key")},
                {"key_id", value("key_id")},
                {"key_fingerprint", value("key_fingerprint")},
                {"key_version", 1}};
}

ExactUseReset resetExactUseCustody() {
    // Whatever custody item this process opened before the reset is dropped from the keychain's
    // memory and wiped, the reset's outcome aside.
    struct ForgetOpenedItems {
        ~ForgetOpenedItems() { keychain::forgetOpenedItems(); }
    } forget;
    try {
        bool removed = false;
        withExactUseStateLocked([&] { removed = useVacateCustody(loadUseState()); });
        return ExactUseReset{.authorized = true, .custodyRemoved = true, .roleRemoved = removed};
    } catch (const CorvaneError& error) {
        corvaneDiagnostic(CorvaneFailureStage::machineSetupNotAuthorized,
                          "exact_use_reset_" + error.domain() + "#" + std::to_string(error.code()));
        return ExactUseReset{};
    } catch (const std::exception&) {
        corvaneDiagnostic(CorvaneFailureStage::machineSetupNotAuthorized, "exact_use_reset_CorvaneUnexpected#0");
        return ExactUseReset{};
    }
}

std::mutex& exactUseStateLock() {
    static std::mutex lock;
    return lock;
}

void withExactUseStateLocked(const std::function<void()>& body) {
    std::lock_guard processLock(exactUseStateLock());
    files::ExclusiveFileLock fileLock = applicationSupportFileLock(kExactUseStateWriteLockFileName);
    if (!fileLock.held()) throw osStatusError(keychain::errSecInteractionNotAllowed, "exact-use lock unavailable");
    body();
}

std::mutex& requesterSetupMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace corvane
