// The custody records as the keychain hands them back: the lifecycle record (vacant JSON or the
// signed envelope), its high water and the exact-use state. The first byte picks the item the rest
// becomes; the others are absent. Every reader of custody then looks at it, and a record or state
// that reads is written again and must read back the same.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/custody/pending_lifecycle.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "platform/corvane_error.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

using namespace corvane;

namespace {

template <typename Read>
void readQuietly(Read read) {
    try {
        read();
    } catch (const CorvaneError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::usePrivateHome();
    // A machine identity key in custody, so that envelopes are checked against it.
    auto key = secure_enclave::MlDsa65EnclaveKey::create();
    storeKeyRepresentation(key.dataRepresentation(), requesterMachineIdentityKeyReference);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    keychain::deleteItem(keychainQuery(requesterLifecycleKeyReference, nullptr));
    keychain::deleteItem(keychainQuery(requesterLifecycleHighWaterKeyReference, nullptr));
    keychain::deleteItem(useStateQuery());

    Bytes item = fuzzing::bytesOf(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            storeKeychainData(item, requesterLifecycleKeyReference, nullptr);
            break;
        case 1:
            storeKeychainData(item, requesterLifecycleHighWaterKeyReference, nullptr);
            break;
        default:
            if (keychain::addItem(useStateQuery(), keychain::Accessibility::afterFirstUnlockThisDeviceOnly, item) !=
                keychain::errSecSuccess) {
                fuzzing::finding("the exact-use state item was not stored");
            }
            break;
    }

    (void)requesterCustodyRecordState(nullptr);
    std::optional<Json> record;
    std::optional<Json> useState;
    readQuietly([&] { record = loadRequesterLifecycleRecordIfPresent(nullptr); });
    readQuietly([] { (void)requesterLifecycleAuthorityBinding(); });
    readQuietly([] { (void)requesterLifecycleWriteExpectation(); });
    readQuietly([] { (void)pendingRequesterLifecycle(true); });
    readQuietly([&] { useState = loadUseState(); });
    readQuietly([] { (void)exactUseCustodyStatus(); });

    // What was read, written back, reads back the same: a record the store takes, and every
    // exact-use state.
    if (record) {
        bool stored = false;
        readQuietly([&] {
            storeRequesterLifecycleRecordAtomically(*record);
            stored = true;
        });
        if (stored && loadRequesterLifecycleRecordIfPresent(nullptr) != record) {
            fuzzing::finding("a lifecycle record stored again reads back as another");
        }
    }
    if (useState) {
        saveUseState(*useState);
        if (loadUseState() != useState) fuzzing::finding("an exact-use state saved again reads back as another");
    }
    return 0;
}
