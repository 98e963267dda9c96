/*
 * Runs the erase of requester custody against a temporary home and a scripted device owner, then
 * reads the stored records back. Each test queues the owner's approval before it calls the erase.
 * The erase works in stages: exact-use state, then machine identity key, then lifecycle record.
 * Vault-key pins have to outlive it in both records, and a failure part way through must leave the
 * later stages untouched. Injected keychain statuses are shared beyond a single test, so they are
 * cleared after each one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/service/maintenance_reset.hpp"
#include "actuator/service/reset_failure.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/local_auth/scripted_authenticator.hpp"
#include "tests/support/runtime_custody.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

// An enrolled Mac's custody: the machine identity key, an active lifecycle record and an active
// exact-use state, each holding a vault-key pin.
class MaintenanceReset : public ::testing::Test {
protected:
    void SetUp() override { testing::storeCustodyHoldingVaultPins(pins); }

    void TearDown() override { keychain::clearKeychainStatusInjectionsForTesting(); }

    // Runs the erase and reduces its result to a string that can be compared: empty when nothing
    // was thrown, the reason code when the exception maps to a reset failure, and "other error"
    // for the remaining standard exceptions.
    static std::string resetFailureOf(const std::function<void()>& erase) {
        try {
            erase();
        } catch (const std::exception& error) {
            std::optional<RequesterResetFailure> failure = requesterResetFailure(error);
            return failure ? std::string(reasonCode(*failure)) : "other error";
        }
        return "";
    }

    const Json pins = testing::sampleVaultPins();
    testing::TemporaryHome home;
    local_auth::ScopedScriptedDeviceOwner owner;
};

TEST_F(MaintenanceReset, AnApprovedEraseKeepsThePinsInBothVacantRecords) {
    owner->push(local_auth::ScriptedOwnerAnswer::approve);
    RequesterSecureEnclaveCleanupOutcome outcome = eraseRequesterSecureEnclaveState();
    EXPECT_EQ(outcome.cleanupResults.at("roles_removed"), "2");
    EXPECT_EQ(outcome.cleanupResults.at("vault_key_pins_preserved"), "true");
    EXPECT_FALSE(outcome.error.has_value());

    Json lifecycle = loadRequesterLifecycleRecord();
    EXPECT_EQ(lifecycle["state"], "vacant");
    EXPECT_EQ(lifecycle["vault_pins"], pins);
    // Comparing the whole object also shows that nothing beyond the vault id and the pins survives
    // in the vacant state.
    EXPECT_EQ(loadUseState().value(),
              (Json{{"version", 1}, {"state", "vacant"}, {"vault_id", "vault-1"}, {"vault_pins", pins}}));
    EXPECT_FALSE(keyReferenceExists(requesterMachineIdentityKeyReference));
}

// An envelope set aside by a store that a crash cut off, damaged on disk: the erase never makes it
// current, so it removes it unread instead of failing on it.
TEST_F(MaintenanceReset, ADamagedEnvelopeSetAsideDoesNotStopTheErase) {
    std::string address(keychainService);
    // The item's file name is the SHA-256 of service, one zero byte and account. The zero byte is
    // pushed separately because a C string would end at it. This has to match the keychain's own
    // naming, or the damaged file would not stand for the envelope set aside.
    address.push_back('\0');
    address += kRequesterLifecycleNextKeyReference;
    const std::string nextItem = keychain::keychainDirectory() + "/" + sha256Hex(address);
    testing::writeTextFile(nextItem, "not an item of this keychain");

    owner->push(local_auth::ScriptedOwnerAnswer::approve);
    RequesterSecureEnclaveCleanupOutcome outcome = eraseRequesterSecureEnclaveState();
    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_EQ(outcome.cleanupResults.at("roles_removed"), "2");
    EXPECT_EQ(loadRequesterLifecycleRecord()["state"], "vacant");
    EXPECT_EQ(keychainItemPresenceStatus(kRequesterLifecycleNextKeyReference, nullptr), keychain::errSecItemNotFound);
}

TEST_F(MaintenanceReset, EachFailedStageIsNamedAndTheStagesBeforeItStayDone) {
    struct Case {
        std::string failure;
        keychain::KeychainOperation operation;
        std::string_view account;
        // What the store must show after the failure. When removing the key fails, the exact-use
        // stage before it is already done, so this is true while keyRemoved is false.
        bool exactUseVacated;
        bool keyRemoved;
    };
    const std::vector<Case> cases{
        {"requester_exact_use_reset_failed", keychain::KeychainOperation::copy, exactUseStateAccount, false, false},
        {"requester_machine_identity_cleanup_failed", keychain::KeychainOperation::remove,
         requesterMachineIdentityKeyReference, true, false},
        {"requester_lifecycle_reset_failed", keychain::KeychainOperation::update, requesterLifecycleKeyReference, true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        // A fresh home for each case, since the previous one left a half-finished erase behind.
        // SetUp then stores active custody again, this time in the new home.
        testing::TemporaryHome caseHome;
        SetUp();
        owner->push(local_auth::ScriptedOwnerAnswer::approve);
        // The failure is tied to one operation on one account, so the stages working on other
        // accounts run normally until the erase reaches this one.
        keychain::injectKeychainStatusForTesting(c.operation, std::string(c.account), keychain::errSecIO);
        EXPECT_EQ(resetFailureOf([] { eraseRequesterSecureEnclaveState(); }), c.failure);
        // Cleared before the checks below, because they read the same accounts: in the first case
        // an injected copy failure could hit loadUseState itself.
        keychain::clearKeychainStatusInjectionsForTesting();

        EXPECT_EQ(loadUseState().value()["state"], c.exactUseVacated ? "vacant" : "active");
        EXPECT_EQ(keyReferenceExists(requesterMachineIdentityKeyReference), !c.keyRemoved);
        // The lifecycle record is the last stage: every failure leaves it as it was.
        EXPECT_EQ(loadRequesterLifecycleRecord()["state"], "active");
        EXPECT_EQ(loadRequesterLifecycleRecord()["vault_pins"], pins);
    }
}

}  // namespace
}  // namespace corvane
